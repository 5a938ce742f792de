/*
 * Unpacks a catalogue archive through a 7-Zip library that is loaded at first use and then kept in
 * a process-wide pointer. ArchiveExtractor fetches that pointer, opens its reader with fixed
 * options and lets the reader write the wanted document.
 */
#include "archive_extractor.h"
#include "engine_log.h"

namespace {
archive::CreateObjectFunc g_createObject = nullptr;
std::wstring g_engineFolder;
}

void SetArchiveEngineFolder(const std::wstring& folder) {
    g_engineFolder = folder;
    if (!g_engineFolder.empty() && g_engineFolder.back() != L'\\') g_engineFolder += L'\\';
    // Dropping the pointer makes the next load look in the new folder.
    g_createObject = nullptr;
}

archive::CreateObjectFunc LoadArchiveEngine() noexcept {
    if (!g_createObject) {
        const std::wstring folder = g_engineFolder.empty() ? EngineModuleFolder() : g_engineFolder;
        // An empty folder would leave the bare name 7zra.dll, which Windows would look for along
        // its search path.
        if (folder.empty()) return nullptr;
        g_createObject = archive::LoadCreateObjectFrom((folder + L"7zra.dll").c_str());
    }
    return g_createObject;
}

HRESULT ArchiveExtractor::Open(const wchar_t* archivePath, const wchar_t* outputFolder,
                               archive::ProgressFunc progress, void* context) noexcept {
    // One reader holds one archive, so a second Open on it is refused.
    if (reader_.Archive()) return E_ACCESSDENIED;
    archive::ReaderOptions options;
    options.createObject = LoadArchiveEngine();
    if (!options.createObject) return E_FAIL;
    options.folderMode = archive::FolderMode::OutputFolderOnly;
    options.progress = progress;
    options.context = context;
    options.dropReadOnly = true;
    return reader_.Open(archivePath, outputFolder, options);
}

HRESULT ArchiveExtractor::ExtractDocument(const wchar_t* archivePath, const wchar_t* outputFolder,
                                          const wchar_t* documentName) noexcept {
    if (!documentName || !*documentName) return E_INVALIDARG;
    HRESULT hr = Open(archivePath, outputFolder, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    // The lambda captures nothing, so the archive path travels as the context pointer and is cast
    // back for the log line.
    return reader_.ExtractDocument(
        documentName,
        [](void* context, const wchar_t* item) {
            EngineLog::GetInstance()->Write(1, L"ArchiveExtractor::ExtractDocument <%ls> entry <%ls> skipped.",
                                            static_cast<const wchar_t*>(context), item);
        },
        const_cast<wchar_t*>(archivePath));
}
