// The HTTP transport of the web API client: libcurl, loaded at run time by full path, and
// three synchronous transfers. Each call has its own easy handle; only the library handle
// is process-wide (loaded once, never unloaded).
#pragma once
// libcurl brings winsock2.h, which must come before windows.h.
#include <winsock2.h>
#include <windows.h>
#include <objidl.h>

#include <curl/curl.h>

#include <string>
#include <vector>

#include "account_state.h"
#include "xml_streams.h"

namespace gryd {

struct CurlApi {
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
    CURLcode (*easy_perform)(CURL*) = nullptr;
    void (*easy_cleanup)(CURL*) = nullptr;
    CURLFORMcode (*formadd)(curl_httppost**, curl_httppost**, ...) = nullptr;
    void (*formfree)(curl_httppost*) = nullptr;
    bool complete = false;
};

// libcurl.dll beside the host program, else in its parent folder; empty when neither has it.
std::wstring FindCurlLibrary();
// Fills `api` from the process's libcurl, loading it from `path` first when it is not
// loaded yet. Only ever by full path: an empty path loads nothing. 0, E_FAIL when the
// library cannot be loaded, E_NOINTERFACE when an entry point is missing.
HRESULT LoadCurlApi(const wchar_t* path, CurlApi* api);

// The low 32 bits of a file's size; 0 when it cannot be opened.
DWORD FileSize32(const wchar_t* path);

// The body of one answer: a growable block of global memory with a stream on it. Read
// goes on from the stream's position (SeekToStart first).
class ResponseBuffer final : public xmlcfg::InputStream {
public:
    ResponseBuffer() = default;
    ~ResponseBuffer() override { Release(); }
    ResponseBuffer(const ResponseBuffer&) = delete;
    ResponseBuffer& operator=(const ResponseBuffer&) = delete;

    bool Append(const void* bytes, DWORD count);
    bool SeekToStart();
    bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override;
    // The bytes written so far, and their count.
    std::string Bytes() const;
    DWORD Size() const { return size_; }
    void Release();

private:
    HGLOBAL block_ = nullptr;
    IStream* stream_ = nullptr;
    DWORD size_ = 0;
};

// The transfers of the calling thread also end early when `probe` answers true (the
// state's stop flag always ends them). Null removes it.
using CancelProbe = bool (*)(AccountState* state);
void SetThreadCancelProbe(CancelProbe probe);
// Called after every transfer of HttpGet, HttpDownloadToFile and HttpPostFiles (null:
// none); tests hold a request thread there.
void SetAfterTransferHookForTest(void (*hook)());

// The most of an answer HttpGet and HttpPostFiles keep in memory: a longer one ends its
// transfer as failed. Every answer of the web API is far shorter.
constexpr DWORD kMaxAnswerBytes = 512 * 1024;

// The HTTP status of the answer; -1 for a missing argument, no easy handle or a failed
// transfer (an answer over kMaxAnswerBytes included); the error of LoadCurlApi when
// libcurl cannot be had.
int HttpGet(const wchar_t* url, AccountState* state, ResponseBuffer* buffer);
// As HttpGet, and -1 for a status of 400 or more. The body goes to a temporary file beside
// the target that replaces the target only when the transfer succeeded; E_OUTOFMEMORY when
// that file cannot be made. A `maxBytes` other than 0 fails a longer body.
int HttpDownloadToFile(const wchar_t* url, AccountState* state, const wchar_t* target, DWORD maxBytes = 0);
// A multipart POST with one part "tomvek_upload_file" per file, in order; -1 for an empty list.
int HttpPostFiles(const wchar_t* url, AccountState* state, const std::vector<std::wstring>& paths,
                  ResponseBuffer* buffer);

// Sets the proxy options of server_option.ini on `handle` (nothing without a usable proxy).
void ApplyProxy(const CurlApi& api, CURL* handle);

}  // namespace gryd
