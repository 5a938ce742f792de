/*
 * Runs a blocking HTTP request on the calling thread, through a libcurl that is found near the
 * host program and loaded at run time. HttpGet, HttpDownloadToFile and HttpPostFiles all end in
 * Transfer, which sets up a handle, performs it and frees what it made. A result of 0 or more is
 * the HTTP status; a negative one means failure. While a transfer runs, libcurl calls back to
 * store the body, keep it within its bound and ask whether the account is stopping.
 */
#include "http_transport.h"

#include <cstdio>
#include <cwchar>
#include <mutex>

#include "client_config.h"
#include "service_env.h"

namespace gryd {
namespace {

std::mutex g_curlLock;
HMODULE g_curl = nullptr;

template <class T>
bool Resolve(HMODULE module, const char* name, T& out) {
    out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return out != nullptr;
}

bool Exists(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

void Log(AccountState* state, const wchar_t* format, int value) {
    if (!state || !state->callback) return;
    wchar_t line[128];
    _snwprintf(line, 127, format, value);
    line[127] = L'\0';
    state->Notify([&](CAccountCallback* cb) { cb->log(1, line); });
}

// Where a transfer's body goes, and how much of it may come.
struct Sink {
    ResponseBuffer* buffer;
    FILE* file;
    DWORD maxBytes;  // 0: no bound
    DWORD taken;
    bool tooLong;
};

// False (the transfer ends) once the body would pass its bound.
bool Admit(Sink* sink, size_t bytes) {
    // taken never passes maxBytes under a bound, so the subtraction cannot wrap, as the sum taken
    // + bytes could. With a bound of 100 and 90 taken, 10 more bytes pass and 11 are refused.
    if (sink->maxBytes && bytes > sink->maxBytes - sink->taken) {
        sink->tooLong = true;
        return false;
    }
    sink->taken += static_cast<DWORD>(bytes);
    return true;
}

size_t CurlWriteToBuffer(char* data, size_t size, size_t count, void* context) {
    auto* sink = static_cast<Sink*>(context);
    // libcurl ends the transfer when the returned count differs from what it offered, so one less
    // is a refusal; the same holds for the 0 returned below.
    if (!sink || !sink->buffer || !data) return size * count - 1;
    if (!Admit(sink, size * count)) return 0;
    return sink->buffer->Append(data, static_cast<DWORD>(size * count)) ? size * count : 0;
}

size_t CurlWriteToFile(char* data, size_t size, size_t count, void* context) {
    auto* sink = static_cast<Sink*>(context);
    if (!sink || !sink->file || !data) return size * count - 1;
    if (!Admit(sink, size * count)) return 0;
    return fwrite(data, size, count, sink->file) * size;
}

// One probe per thread; Transfer copies it before it starts, so a change made during a transfer
// counts from the next one.
thread_local CancelProbe t_probe = nullptr;
void (*volatile g_afterTransfer)() = nullptr;

struct Progress {
    AccountState* state;
    CancelProbe probe;
};

// Nonzero ends the transfer: tear-down of the account must not wait for a slow server.
int CurlProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const Progress* p = static_cast<const Progress*>(context);
    if (p->state->stop) return 1;
    return p->probe && p->probe(p->state) ? 1 : 0;
}

enum class Kind { Get, Download, Post };

int Transfer(Kind kind, const wchar_t* url, AccountState* state, ResponseBuffer* buffer, const wchar_t* target,
             const std::vector<std::wstring>* paths, DWORD maxBytes) {
    if (!url || !state) return -1;
    if (kind == Kind::Download && !target) return -1;
    if (kind == Kind::Post && (!paths || paths->empty())) return -1;

    CurlApi api;
    const std::wstring library = FindCurlLibrary();
    const HRESULT loaded = LoadCurlApi(library.c_str(), &api);
    if (loaded != S_OK) return loaded;
    CURL* handle = api.easy_init();

    FILE* file = nullptr;
    std::wstring partial;
    if (kind == Kind::Download) {
        // Written beside the target, so the old file stays whole until the new body is complete.
        partial = std::wstring(target) + L".~dl";
        file = _wfopen(partial.c_str(), L"wb");
        if (!file) {
            if (handle) api.easy_cleanup(handle);
            return E_OUTOFMEMORY;
        }
    }
    if (!handle) {
        if (file) {
            fclose(file);
            DeleteFileW(partial.c_str());
        }
        return -1;
    }

    ApplyProxy(api, handle);
    const std::string ansiUrl = ToAnsi(url, static_cast<int>(wcslen(url)));
    api.easy_setopt(handle, CURLOPT_URL, ansiUrl.c_str());
    // libcurl keeps only the addresses of sink, progress and errorText, so all three must live
    // until easy_cleanup.
    Sink sink = {buffer, file, maxBytes, 0, false};
    if (kind == Kind::Download) {
        api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlWriteToFile);
        api.easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
        api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // Turns a status of 400 or more into a failed transfer, so an error page never replaces
        // the target. Get and Post return such a status as their result.
        api.easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    } else if (buffer) {
        api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &CurlWriteToBuffer);
        api.easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
    }
    curl_httppost* form = nullptr;
    curl_httppost* last = nullptr;
    std::vector<std::string> ansiPaths;
    // Every file goes under the same field name. libcurl does not copy form, which must outlast
    // easy_perform.
    if (kind == Kind::Post) {
        for (const std::wstring& path : *paths) ansiPaths.push_back(ToAnsi(path.c_str(), static_cast<int>(path.size())));
        for (const std::string& path : ansiPaths)
            api.formadd(&form, &last, CURLFORM_COPYNAME, "tomvek_upload_file", CURLFORM_FILE, path.c_str(),
                        CURLFORM_END);
        api.easy_setopt(handle, CURLOPT_HTTPPOST, form);
    }
    char errorText[1024] = {};
    // libcurl reads both limits in seconds; stopping sooner is the work of CurlProgress.
    api.easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, 2000L);
    api.easy_setopt(handle, CURLOPT_TIMEOUT, 2000L);
    api.easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    api.easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    Progress progress = {state, t_probe};
    api.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &CurlProgress);
    api.easy_setopt(handle, CURLOPT_XFERINFODATA, &progress);
    // libcurl leaves the progress function uncalled unless this is 0, and the stop flag would then
    // go unseen during a transfer.
    api.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    if (state->stop) {
        api.easy_cleanup(handle);
        if (form) api.formfree(form);
        if (file) {
            fclose(file);
            DeleteFileW(partial.c_str());
        }
        return -1;
    }

    int result;
    const CURLcode performed = api.easy_perform(handle);
    if (void (*hook)() = g_afterTransfer) hook();
    if (performed != CURLE_OK) {
        if (sink.tooLong) Log(state, L"answer longer than its cap of %d bytes: refused", static_cast<int>(maxBytes));
        Log(state, L"curl返回值：nRet=%d", performed);
        result = -1;
    } else {
        long status = 0;
        api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        result = static_cast<int>(status);
        Log(state, L"请求返回值：retcode=%d", result);
    }
    // The handle goes first because it still points to the form and the sink.
    api.easy_cleanup(handle);
    if (form) api.formfree(form);
    if (file) {
        // fclose writes out what is still buffered, so a full disk may show only here.
        const bool written = fclose(file) == 0;
        // Only a whole body replaces what the target held.
        const bool replaced = result >= 0 && written &&
                              MoveFileExW(partial.c_str(), target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED);
        if (!replaced) {
            DeleteFileW(partial.c_str());
            if (result >= 0) result = -1;
        }
    }
    return result;
}

}  // namespace

void SetThreadCancelProbe(CancelProbe probe) { t_probe = probe; }

void SetAfterTransferHookForTest(void (*hook)()) { g_afterTransfer = hook; }

// Looks in the host program's folder, then one level up: C:\App\bin\, then C:\App\. The file name
// is appended directly, so both folders must end in a separator; cutting off the last one makes
// FolderOf step up. Empty when neither holds the file.
std::wstring FindCurlLibrary() {
    const std::wstring folder = HostProgramFolder();
    if (folder.empty()) return std::wstring();
    std::wstring path = folder + L"libcurl.dll";
    if (Exists(path)) return path;
    const std::wstring inner = folder.substr(0, folder.size() - 1);
    const std::wstring parent = FolderOf(inner);
    if (parent.empty()) return std::wstring();
    path = parent + L"libcurl.dll";
    return Exists(path) ? path : std::wstring();
}

// path matters only until the first load succeeds; the module then stays in g_curl for all later
// calls.
HRESULT LoadCurlApi(const wchar_t* path, CurlApi* api) {
    if (!api) return E_POINTER;
    *api = CurlApi();
    HMODULE module;
    {
        std::lock_guard<std::mutex> hold(g_curlLock);
        if (!g_curl) {
            if (!path || !*path) return E_FAIL;
            HMODULE loaded = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
            if (!loaded) return E_FAIL;
            // The global set-up is not thread-safe at this API level: once, here, under the lock.
            CURLcode (*globalInit)(long) = nullptr;
            if (Resolve(loaded, "curl_global_init", globalInit)) globalInit(CURL_GLOBAL_DEFAULT);
            g_curl = loaded;
        }
        module = g_curl;
    }
    // All or nothing: one missing export clears the table, so no caller meets a half-filled one.
    // The module stays loaded, and later calls fail the same way.
    const bool complete = Resolve(module, "curl_easy_init", api->easy_init) &&
                          Resolve(module, "curl_easy_setopt", api->easy_setopt) &&
                          Resolve(module, "curl_easy_getinfo", api->easy_getinfo) &&
                          Resolve(module, "curl_easy_perform", api->easy_perform) &&
                          Resolve(module, "curl_easy_cleanup", api->easy_cleanup) &&
                          Resolve(module, "curl_formadd", api->formadd) &&
                          Resolve(module, "curl_formfree", api->formfree);
    if (!complete) {
        *api = CurlApi();
        return E_NOINTERFACE;
    }
    api->complete = true;
    return S_OK;
}

// 0 stands for an empty file and for one that cannot be opened alike. The sharing flags let it
// open a file that another handle is still writing.
DWORD FileSize32(const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    const DWORD size = GetFileSize(file, nullptr);
    CloseHandle(file);
    return size == INVALID_FILE_SIZE ? 0 : size;
}

void ApplyProxy(const CurlApi& api, CURL* handle) {
    const ProxySetting proxy = ReadProxySetting();
    if (!proxy.use) return;
    // libcurl copies option texts: the locals may go after the calls.
    api.easy_setopt(handle, CURLOPT_PROXY, proxy.address.c_str());
    api.easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(proxy.http ? CURLPROXY_HTTP : CURLPROXY_SOCKS5));
    if (!proxy.credentials.empty()) api.easy_setopt(handle, CURLOPT_PROXYUSERPWD, proxy.credentials.c_str());
}

// --- ResponseBuffer

bool ResponseBuffer::Append(const void* bytes, DWORD count) {
    if (!bytes) return false;
    if (!stream_) {
        // Movable memory lets the stream grow the block while the handle in block_ stays valid for
        // Bytes.
        if (!block_) block_ = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 0);
        if (!block_) return false;
        // FALSE leaves the block to this object, so releasing the stream does not free it and
        // Release has to.
        if (FAILED(CreateStreamOnHGlobal(block_, FALSE, &stream_))) {
            stream_ = nullptr;
            return false;
        }
    }
    // Writes go to the stream's current position, so every Append must come before SeekToStart or
    // Read.
    ULONG written = 0;
    if (FAILED(stream_->Write(bytes, count, &written)) || written != count) return false;
    size_ += written;
    return true;
}

bool ResponseBuffer::SeekToStart() {
    if (!stream_) return false;
    LARGE_INTEGER zero = {};
    return SUCCEEDED(stream_->Seek(zero, STREAM_SEEK_SET, nullptr));
}

// False means either failure or the end of the data, so a loop can stop on it; count is 0 in both
// cases.
bool ResponseBuffer::Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) {
    if (count) *count = 0;
    if (!stream_ || !buffer) return false;
    ULONG got = 0;
    if (FAILED(stream_->Read(buffer, capacity, &got))) return false;
    if (count) *count = got;
    return got > 0;
}

std::string ResponseBuffer::Bytes() const {
    if (!block_ || size_ == 0) return std::string();
    const void* data = GlobalLock(block_);
    std::string out(data ? static_cast<const char*>(data) : "", data ? size_ : 0);
    GlobalUnlock(block_);
    return out;
}

void ResponseBuffer::Release() {
    // The stream goes before the block it works on. Cleared members make a second call harmless
    // and let Append start afresh.
    if (stream_) stream_->Release();
    stream_ = nullptr;
    if (block_) GlobalFree(block_);
    block_ = nullptr;
    size_ = 0;
}

int HttpGet(const wchar_t* url, AccountState* state, ResponseBuffer* buffer) {
    return Transfer(Kind::Get, url, state, buffer, nullptr, nullptr, kMaxAnswerBytes);
}

// maxBytes is the caller's bound, 0 for none; the other two requests pass kMaxAnswerBytes.
int HttpDownloadToFile(const wchar_t* url, AccountState* state, const wchar_t* target, DWORD maxBytes) {
    return Transfer(Kind::Download, url, state, nullptr, target, nullptr, maxBytes);
}

int HttpPostFiles(const wchar_t* url, AccountState* state, const std::vector<std::wstring>& paths,
                  ResponseBuffer* buffer) {
    return Transfer(Kind::Post, url, state, buffer, nullptr, &paths, kMaxAnswerBytes);
}

}  // namespace gryd
