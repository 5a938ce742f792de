// Unpacking of a catalogue archive into a folder through 7-Zip's 7z format library.
#pragma once
#include "archive_client.h"

#include <string>

// The format library's CreateObject, loaded once per process by full path from the
// engine module's own folder (never from the current folder); null while it cannot be
// loaded (every use tries again).
archive::CreateObjectFunc LoadArchiveEngine() noexcept;
// The folder 7zra.dll is loaded from instead of the engine module's (with or without a
// trailing backslash); for hosts whose program folder is elsewhere. Takes effect at the
// next load, so call it before the first unpacking.
void SetArchiveEngineFolder(const std::wstring& folder);

// One per unpacking, on the caller's stack.
class ArchiveExtractor {
public:
    HRESULT Open(const wchar_t* archivePath, const wchar_t* outputFolder,
                 archive::ProgressFunc progress, void* context) noexcept;
    // Unpacks only the top-level file `documentName` (compared without case) into the
    // output folder; every other entry is skipped and logged, so that an archive cannot
    // put other files (install.dat, setting.xml) into the data folder. The document is
    // written without a read-only attribute. S_OK only when it was written whole.
    HRESULT ExtractDocument(const wchar_t* archivePath, const wchar_t* outputFolder,
                            const wchar_t* documentName) noexcept;

private:
    archive::CArchiveReader reader_;
};
