#include "archive_extractor.h"
#include "engine_log.h"
#include <cwchar>

namespace {
archive::CreateObjectFunc g_createObject = nullptr;
std::wstring g_engineFolder;
}

void SetArchiveEngineFolder(const std::wstring& folder) {
    g_engineFolder = folder;
    if (!g_engineFolder.empty() && g_engineFolder.back() != L'\\') g_engineFolder += L'\\';
    g_createObject = nullptr;
}

archive::CreateObjectFunc LoadArchiveEngine() noexcept {
    if (!g_createObject) {
        const std::wstring folder = g_engineFolder.empty() ? EngineModuleFolder() : g_engineFolder;
        if (folder.empty()) return nullptr;
        g_createObject = archive::LoadCreateObjectFrom((folder + L"7zra.dll").c_str());
    }
    return g_createObject;
}

HRESULT ArchiveExtractor::Open(const wchar_t* archivePath, const wchar_t* outputFolder,
                               archive::ProgressFunc progress, void* context) noexcept {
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
    UInt32 count = 0;
    hr = reader_.Archive()->GetNumberOfItems(&count);
    if (FAILED(hr)) return hr;
    bool written = false;
    for (UInt32 i = 0; i < count; ++i) {
        wlcom::PropVariant path, isDir;
        if (FAILED(reader_.Archive()->GetProperty(i, kpidPath, path.Out())) || path.Type() != VT_BSTR) continue;
        const wchar_t* name = path.Get().bstrVal ? path.Get().bstrVal : L"";
        const bool folder = SUCCEEDED(reader_.Archive()->GetProperty(i, kpidIsDir, isDir.Out())) &&
                            isDir.Type() == VT_BOOL && isDir.Get().boolVal != VARIANT_FALSE;
        if (written || folder || _wcsicmp(name, documentName) != 0) {
            EngineLog::GetInstance()->Write(1, L"ArchiveExtractor::ExtractDocument <%ls> entry <%ls> skipped.",
                                            archivePath, name);
            continue;
        }
        const UInt64 failedBefore = reader_.CallbackSpec()->FailedItems();
        hr = reader_.Archive()->Extract(&i, 1, 0, reader_.Callback());
        if (FAILED(hr)) return hr;
        if (reader_.CallbackSpec()->FailedItems() != failedBefore) return E_FAIL;
        written = true;
    }
    return written ? S_OK : HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
