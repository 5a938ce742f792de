#include "zellivx/elevation_helper.h"

#include <zlib.h>

#include <cstring>

namespace ZELUP {

int InflateElevationHelper(std::vector<unsigned char>* image) {
    // The program is a few kilobytes: the first buffer holds it. The doubling only guards
    // against a build that packed something far larger, and stops at 64 MiB.
    constexpr uLongf kFirst = 1u << 20, kLast = 64u << 20;
    for (uLongf capacity = kFirst; capacity <= kLast; capacity *= 2) {
        image->assign(capacity, 0);
        uLongf size = capacity;
        int rc = uncompress(image->data(), &size, kElevationHelperPacked, kElevationHelperPackedSize);
        if (rc == Z_OK) {
            image->resize(size);
            return 1;
        }
        if (rc != Z_BUF_ERROR) break;
    }
    image->clear();
    return 0;
}

namespace {
int WriteAll(HANDLE file, const std::vector<unsigned char>& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                   written == bytes.size() && FlushFileBuffers(file)
               ? 1
               : 0;
}
}  // namespace

int WriteElevationHelper(const wchar_t* path) {
    if (!path || !*path) return 0;
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_ARCHIVE,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    std::vector<unsigned char> image;
    int ok = InflateElevationHelper(&image) && WriteAll(file, image);
    CloseHandle(file);
    if (!ok) DeleteFileW(path);  // never leave a cut-off program that looks whole
    return ok;
}

int WriteElevationHelperHeld(const std::wstring& path, HANDLE* held) {
    *held = INVALID_HANDLE_VALUE;
    std::vector<unsigned char> image;
    if (!InflateElevationHelper(&image)) return 0;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    int ok = WriteAll(file, image);
    CloseHandle(file);
    if (!ok) {
        DeleteFileW(path.c_str());
        return 0;
    }
    // A writing handle would keep the loader out, so the file is opened again for reading
    // only. It could have been changed in between: it counts only when it reads back as ours.
    HANDLE reader = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (reader == INVALID_HANDLE_VALUE) return 0;
    std::vector<unsigned char> back(image.size() + 1);
    DWORD read = 0;
    if (!ReadFile(reader, back.data(), static_cast<DWORD>(back.size()), &read, nullptr) || read != image.size() ||
        memcmp(back.data(), image.data(), image.size()) != 0) {
        CloseHandle(reader);
        return 0;
    }
    *held = reader;
    return 1;
}

}  // namespace ZELUP
