// HTTP dates in the fixed-length RFC 1123 form ("Wed, 09 Jun 2021 10:18:14 GMT").
#pragma once

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include <string>

namespace zavoupd {

std::string formatHttpDate(const SYSTEMTIME& time);
// True when `text` holds a valid date at the fixed positions; *out gets it (milliseconds 0).
bool parseHttpDate(const char* text, SYSTEMTIME* out);

}  // namespace zavoupd
