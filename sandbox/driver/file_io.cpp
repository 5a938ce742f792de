#include "file_io.h"

const wchar_t kBypassSuffix[] = L"|Z|A|V|O|";

namespace {
constexpr uint32_t kSuffixChars = 9;
}

bool hasBypassSuffix(const KString& name) {
    if (!name.buffer || !name.length || (name.length & 1) || name.chars() <= kSuffixChars) return false;
    const wchar_t* tail = name.buffer + name.chars() - kSuffixChars;
    for (uint32_t i = 0; i < kSuffixChars; ++i)
        if (tail[i] != kBypassSuffix[i]) return false;
    return true;
}

void stripBypassSuffix(KString* name) { name->length = uint16_t(name->length - kSuffixChars * 2); }

NTSTATUS openBelowFilter(KsHandle* out, KsHandle root, const KString& name, KsFilterDevice* device, uint32_t access,
                         uint32_t attributes, uint32_t share, uint32_t disposition, uint32_t options) {
    ks::CreateParams p{root,
                       &name,
                       access | ks::kSynchronize,
                       attributes,
                       share,
                       disposition,
                       options | ks::kFileSynchronousIoNonalert};
    if (g_kroutines.ioCreateFileSpecifyDeviceObjectHint) {
        if (device) return ks::createFileWithHint(device, p, out);
        return ks::createFile(p, out);
    }
    KString suffixed;
    suffixed.init();
    NTSTATUS s = suffixed.append(name, KPool::Paged, false);
    if (ntSuccess(s)) s = suffixed.append(kBypassSuffix, -1, KPool::Paged, false);
    if (ntSuccess(s)) {
        p.name = &suffixed;
        s = ks::createFile(p, out);
    }
    suffixed.free();
    return s;
}

bool fileExists(KsHandle root, const KString& name, KsFilterDevice* device) {
    KsHandle h = nullptr;
    NTSTATUS s = openBelowFilter(&h, root, name, device, 0, ks::kAttributeNormal,
                                 ks::kShareRead | ks::kShareWrite | ks::kShareDelete, ks::kOpen, 0);
    if (!ntSuccess(s)) return false;
    ks::handleClose(h);
    return true;
}

NTSTATUS openDirectoryBelowFilter(const KString& name, KsHandle* handle, KsFileObject** fo, KsFilterDevice* device) {
    *handle = nullptr;
    *fo = nullptr;
    NTSTATUS s = openBelowFilter(handle, nullptr, name, device, ks::kListDirectory, 0, ks::kShareRead | ks::kShareWrite,
                                 ks::kOpen, ks::kFileDirectoryFile);
    if (!ntSuccess(s)) return kst::INVALID_PARAMETER;
    s = ks::foReference(*handle, ks::kListDirectory, fo);
    if (!ntSuccess(s)) {
        ks::handleClose(*handle);
        *handle = nullptr;
    }
    return s;
}

NTSTATUS openWithObject(const KString& name, KsFilterDevice* device, uint32_t share, uint32_t disposition,
                        KsHandle* handle, KsFileObject** fo) {
    *handle = nullptr;
    *fo = nullptr;
    NTSTATUS s = openBelowFilter(handle, nullptr, name, device, ks::kReadData | ks::kWriteData, ks::kAttributeNormal,
                                 share, disposition, ks::kFileNonDirectoryFile);
    if (!ntSuccess(s)) return s;
    s = ks::foReference(*handle, 0, fo);
    if (!ntSuccess(s)) {
        ks::handleClose(*handle);
        *handle = nullptr;
    }
    return s;
}

void createFolderChain(const KString& path, uint32_t keepChars, KsFilterDevice* device) {
    for (uint32_t i = keepChars + 1; i < path.chars(); ++i) {
        if (!isSeparator(path.buffer[i])) continue;
        KString prefix;
        prefix.initOver(path.buffer, i * 2);
        KsHandle h = nullptr;
        if (!ntSuccess(openBelowFilter(&h, nullptr, prefix, device, ks::kGenericRead, 0,
                                       ks::kShareRead | ks::kShareWrite, ks::kOpenIf, ks::kFileDirectoryFile)))
            return;
        ks::handleClose(h);
    }
}

bool readExactly(KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer) {
    uint32_t done = 0;
    return ntSuccess(ks::sendRead(nullptr, fo, offset, length, buffer, &done)) && done == length;
}

bool writeExactly(KsFileObject* fo, uint64_t offset, uint32_t length, const void* buffer) {
    uint32_t done = 0;
    return ntSuccess(ks::sendWrite(nullptr, fo, offset, length, buffer, &done)) && done == length;
}

NTSTATUS setEndOfFile(KsFileObject* fo, uint64_t size) {
    uint8_t b[8];
    kWriteLe64(b, size);
    return ks::sendSetInformation(nullptr, fo, 20, b, 8);
}

NTSTATUS queryEndOfFile(KsFileObject* fo, uint64_t* size) {
    uint8_t b[24];
    uint32_t done = 0;
    NTSTATUS s = ks::sendQueryInformation(nullptr, fo, 5, b, sizeof b, &done);
    if (ntSuccess(s)) *size = kReadLe64(b + 8);
    return s;
}

KsFilterDevice* filterOfPath(const KString& path) {
    if (path.chars() < 6 || path.buffer[5] != L':') return nullptr;
    wchar_t letter = path.buffer[4];
    if (letter >= L'a' && letter <= L'z') letter = wchar_t(letter - 32);
    ks::VolumeInfo v;
    kZero(&v, sizeof v);
    if (!ntSuccess(ks::openVolume(letter, &v)) || !v.volume) return nullptr;
    KsFilterDevice* f = v.mounted && v.hasFsDevice ? ks::findOwnFilter(v.volume) : nullptr;
    ks::closeVolume(v.volume);
    return f;
}
