// Unpacking of a catalogue archive into a folder through 7-Zip's 7z format library.
#pragma once
#include "archive_client.h"

// The format library's CreateObject, loaded once per process by full path from the
// engine module's own folder (never from the current folder); null while it cannot be
// loaded (every use tries again).
archive::CreateObjectFunc LoadArchiveEngine() noexcept;

// One per unpacking, on the caller's stack.
class ArchiveExtractor {
public:
    HRESULT Open(const wchar_t* archivePath, const wchar_t* outputFolder,
                 archive::ProgressFunc progress, void* context) noexcept;
    // Unpacks item by item, stopping at the first failure.
    HRESULT ExtractAll(const wchar_t* archivePath, const wchar_t* outputFolder) noexcept;

private:
    archive::CArchiveReader reader_;
};
