// The two entry points of textbridge.dll, the optional Chinese text converter, as swarmget
// calls them. The second one's result is a wide text that the caller frees with
// VirtualFree(MEM_RELEASE).
#pragma once

#include <cstdint>

typedef int (*TEXTBRIDGE_GB2312_TO_UTF8)(char** input, char** output);
typedef int (*TEXTBRIDGE_TO_TRADITIONAL)(const wchar_t* input, const wchar_t* input_again, wchar_t** result,
                                         uint32_t* length);
