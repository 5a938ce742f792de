/*
 * Turns a downloaded server file into its ready file by undoing the encoding that the method
 * number names: zlib for 2, Base64 for 3, Base64 inside an HTML page for 4, and a one-byte XOR for
 * other values. UnpackFile reads the whole input into memory, decodes it there and passes the
 * result to WriteReplacing, which puts it in place through a temporary file. When the two paths
 * differ, the server file is deleted only after the ready file is written, so a failed run leaves
 * it on disk.
 */
#include "zellivx/unpack.h"

#include <windows.h>
#include <zlib.h>

#include <memory>
#include <new>
#include <string>

#include "zel/checksum.h"
#include "zel/paths.h"
#include "zellivx/session_log.h"

namespace ZELUP {

const char kHtmlPackHead[] =
    "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
    "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head>"
    "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\" />"
    "<title>Quorvane Update File</title>"
    "<meta name=\"keywords\" content=\"Quorvane Update File\" />"
    "<meta name=\"description\" content=\"Quorvane Update File\" />"
    "</head><body><span>";
const char kHtmlPackTail[] = "</span></body></html>";
// The minus one leaves out the terminating zero. UnpackFile uses both lengths as offsets into the
// input, so an edit that changes either text's length stops the build here.
static_assert(sizeof(kHtmlPackHead) - 1 == 407, "the page head is 407 characters");
static_assert(sizeof(kHtmlPackTail) - 1 == 21, "the page tail is 21 characters");

namespace {
bool ReadAll(const std::wstring& path, std::string* out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    // The 512 MB ceiling keeps the size within the DWORD that ReadFile takes and the uInt that
    // zlib takes, so the later casts lose nothing.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart <= (512LL << 20);
    if (ok) {
        try {
            out->resize(static_cast<size_t>(size.QuadPart));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    DWORD read = 0;
    // An empty file skips the read and succeeds with an empty string; a short read counts as
    // failure.
    if (ok && !out->empty())
        ok = ReadFile(file, &(*out)[0], static_cast<DWORD>(out->size()), &read, nullptr) && read == out->size();
    CloseHandle(file);
    return ok;
}

bool WriteReplacing(const std::wstring& path, const uint8_t* data, size_t length) {
    if (!Zel::CreateFolderOfFile(path)) return false;
    // The part file sits beside the target because MoveFileExW without the copy flag cannot cross
    // volumes. The target name is not touched until all the bytes are written.
    std::wstring temp = path + L".part";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = true;
    size_t done = 0;
    while (ok && done < length) {
        // Pieces are at most 16 MB, so 40 MB goes out as 16, 16 and 8. A zero length skips the
        // loop and still produces an empty file.
        DWORD chunk = static_cast<DWORD>(length - done > (1u << 24) ? (1u << 24) : length - done);
        DWORD written = 0;
        ok = WriteFile(file, data + done, chunk, &written, nullptr) && written == chunk;
        done += written;
    }
    // The data is flushed before the rename, so the final name is not given to content still
    // waiting in the cache.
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
    // An entry whose server name is its file name downloads onto its ready path: the server
    // file is read before the ready path is cleared, and it is the ready file's to replace.
    const bool samePath = _wcsicmp(serverFile.c_str(), readyPath.c_str()) == 0;
    std::string input;
    if (!ReadAll(serverFile, &input)) return 0;
    // With the input in memory the old ready file can go, so a later failure leaves no stale one
    // that looks like this run's result.
    if (!samePath) DeleteFileW(readyPath.c_str());
    if (method != 2) {
        std::string text;
        if (method == 3 || method == 4) {
            size_t start = 0, end = input.size();
            if (method == 4) {
                const size_t head = sizeof(kHtmlPackHead) - 1, tail = sizeof(kHtmlPackTail) - 1;
                if (input.size() < head + tail) return 0;
                if (input.compare(0, head, kHtmlPackHead) == 0) {
                    start = head;
                } else {
                    // A page with a different head is accepted if the 12-character marker lies in
                    // its first 407 characters: found at 300, the payload starts at 312.
                    size_t at = input.substr(0, head).find("<body><span>");
                    if (at == std::string::npos) return 0;
                    start = at + 12;
                }
                // The tail is cut by length and its text is not compared. With the standard head,
                // 1000 characters of input give the payload range 407 to 979.
                end = input.size() - tail;
                if (end < start) return 0;
            }
            std::unique_ptr<uint8_t[]> decoded(new (std::nothrow) uint8_t[input.size() + 1]);
            if (!decoded) return 0;
            size_t length = 0;
            if (!Zel::Base64Decode(decoded.get(), input.data() + start, end - start, input.size() + 1, &length))
                return 0;
            if (!WriteReplacing(readyPath, decoded.get(), length)) return 0;
        } else {
            // XOR with the same byte is its own inverse, so the input is decoded in place.
            for (auto& c : input) c = static_cast<char>(static_cast<uint8_t>(c) ^ kScramblerXor);
            if (!WriteReplacing(readyPath, reinterpret_cast<const uint8_t*>(input.data()), input.size())) return 0;
        }
        if (!samePath) DeleteFileW(serverFile.c_str());
        return 1;
    }
    size_t capacity = 1u << 20;
    if (sizeHint > 0 && static_cast<size_t>(sizeHint) > capacity) capacity = static_cast<size_t>(sizeHint);
    for (;;) {
        std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[capacity]);
        if (!buffer) return 0;  // a size hint beyond what the process can hold fails the file
        size_t produced = 0;
        int rc = InflateInto(input, buffer.get(), capacity, &produced);
        if (rc == 1) {
            if (!WriteReplacing(readyPath, buffer.get(), produced)) return 0;
            if (!samePath) DeleteFileW(serverFile.c_str());
            return 1;
        }
        // Each retry inflates from the beginning into a buffer twice as large, because InflateInto
        // keeps no state between calls. Starting at 1 MB, the last attempt uses 64 MB, since that
        // size is past the limit when it proves too small.
        if (rc == 0 || capacity > 52428800u) return 0;
        capacity *= 2;
    }
}

}  // namespace ZELUP
