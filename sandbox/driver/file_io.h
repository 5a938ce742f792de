// The driver's own file I/O below its filter: opens with the device hint (or the bypass suffix that
// the filter strips where the kernel lacks the hint routine) and small helpers over the requests
// that the services layer builds and sends to the file system's volume device.
#pragma once

#include "klib/kservices_fs.h"

// The name suffix of the driver's own opens on kernels without the device-hint routine.
extern const wchar_t kBypassSuffix[];  // "|Z|A|V|O|"
bool hasBypassSuffix(const KString& name);
void stripBypassSuffix(KString* name);

NTSTATUS openBelowFilter(KsHandle* out, KsHandle root, const KString& name, KsFilterDevice* device, uint32_t access,
                         uint32_t attributes, uint32_t share, uint32_t disposition, uint32_t options);
// An open for no access, shared every way, of a file or folder that exists.
bool fileExists(KsHandle root, const KString& name, KsFilterDevice* device);
// A folder for listing, with its referenced file object; INVALID_PARAMETER when it cannot be opened.
NTSTATUS openDirectoryBelowFilter(const KString& name, KsHandle* handle, KsFileObject** fo, KsFilterDevice* device);
// An open with its referenced file object, for the container and tail files.
NTSTATUS openWithObject(const KString& name, KsFilterDevice* device, uint32_t share, uint32_t disposition,
                        KsHandle* handle, KsFileObject** fo);
// Every folder of `path` that lies after its first `keepChars` characters, opened or created.
void createFolderChain(const KString& path, uint32_t keepChars, KsFilterDevice* device);

// Whole transfers through the built requests: false unless every byte moved.
bool readExactly(KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer);
bool writeExactly(KsFileObject* fo, uint64_t offset, uint32_t length, const void* buffer);
NTSTATUS setEndOfFile(KsFileObject* fo, uint64_t size);
NTSTATUS queryEndOfFile(KsFileObject* fo, uint64_t* size);

// The filter device on the volume of a "\??\X:..." path, when there is one.
KsFilterDevice* filterOfPath(const KString& path);
