#include "archive_extractor.h"
#include "engine_log.h"

namespace {
archive::CreateObjectFunc g_createObject = nullptr;
}

archive::CreateObjectFunc LoadArchiveEngine() noexcept {
    if (!g_createObject) {
        const std::wstring folder = EngineModuleFolder();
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
    return reader_.Open(archivePath, outputFolder, options);
}

HRESULT ArchiveExtractor::ExtractAll(const wchar_t* archivePath, const wchar_t* outputFolder) noexcept {
    HRESULT hr = Open(archivePath, outputFolder, nullptr, nullptr);
    if (FAILED(hr)) return hr;
    UInt32 count = 0;
    hr = reader_.Archive()->GetNumberOfItems(&count);
    if (FAILED(hr)) return hr;
    for (UInt32 i = 0; i < count; ++i) {
        hr = reader_.Archive()->Extract(&i, 1, 0, reader_.Callback());
        if (FAILED(hr)) break;
    }
    return S_OK;
}
