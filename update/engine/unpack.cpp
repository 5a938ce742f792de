#include "zellivx/unpack.h"

#include <windows.h>
#include <zlib.h>

#include <memory>
#include <new>
#include <string>

#include "zel/paths.h"
#include "zellivx/session_log.h"

namespace ZELUP {

namespace {
bool ReadAll(const std::wstring& path, std::string* out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart <= (512LL << 20);
    if (ok) {
        try {
            out->resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    DWORD read = 0;
    if (ok && !out->empty())
        ok = ReadFile(file, &(*out)[0], static_cast<DWORD>(out->size()), &read, nullptr) && read == out->size();
    CloseHandle(file);
    return ok;
}

bool WriteReplacing(const std::wstring& path, const uint8_t* data, size_t length) {
    if (!Zel::CreateFolderOfFile(path)) return false;
    std::wstring temp = path + L".part";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < length) {
        DWORD chunk = static_cast<DWORD>(length - done > (1u << 24) ? (1u << 24) : length - done);
        DWORD written = 0;
        ok = WriteFile(file, data + done, chunk, &written, nullptr) && written == chunk;
        done += written;
    }
    ok = ok && FlushFileBuffers(file);
    CloseHandle(file);
    if (ok) ok = MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!ok) DeleteFileW(temp.c_str());
    return ok;
}

// 1 inflated, 0 broken input, -1 the buffer was too small.
int InflateInto(const std::string& input, uint8_t* out, size_t capacity, size_t* produced) {
    z_stream s{};
    if (inflateInit(&s) != Z_OK) return 0;
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    s.avail_in = static_cast<uInt>(input.size());
    s.next_out = out;
    s.avail_out = static_cast<uInt>(capacity);
    int rc = inflate(&s, Z_FINISH);
    *produced = s.total_out;
    bool full = s.avail_out == 0;
    inflateEnd(&s);
    if (rc == Z_STREAM_END) return 1;
    // Out of room only when the output filled up; input that ends early is damaged.
    if ((rc == Z_BUF_ERROR || rc == Z_OK) && full) return -1;
    return 0;
}
}  // namespace

int UnpackFile(const std::wstring& serverFile, const std::wstring& readyPath, int32_t sizeHint, int32_t method) {
    if (!Zel::IsExistingFile(serverFile)) return 0;
    DeleteFileW(readyPath.c_str());
    if (method != 2) {
        SessionLog::DebugFormat(L"UnpackFile: method %d is not available", method);
        return 0;
    }
    std::string input;
    if (!ReadAll(serverFile, &input)) return 0;
    size_t capacity = 1u << 20;
    if (sizeHint > 0 && static_cast<size_t>(sizeHint) > capacity) capacity = static_cast<size_t>(sizeHint);
    for (;;) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
        if (!buffer) return 0;  // a size hint beyond what the process can hold fails the file
        size_t produced = 0;
        int rc = InflateInto(input, buffer.get(), capacity, &produced);
        if (rc == 1) {
            if (!WriteReplacing(readyPath, buffer.get(), produced)) return 0;
            DeleteFileW(serverFile.c_str());
            return 1;
        }
        if (rc == 0 || capacity > 52428800u) return 0;
        capacity *= 2;
    }
}

}  // namespace ZELUP
