#include "plugin_harness.h"

namespace harness {

std::wstring PluginPath(const wchar_t* flavour, const wchar_t* file) {
    return std::wstring(WARELOOM_INSTALLER_PLUGIN_DIR_W) + L"\\" + flavour + L"\\" + file;
}

std::wstring StandinPath(const wchar_t* file) { return std::wstring(WARELOOM_STANDIN_DIR_W) + L"\\" + file; }

Plugin::Plugin(const wchar_t* flavour, const wchar_t* name) : path_(PluginPath(flavour, name)) {
    // The altered search looks for the plug-in's own dependencies in its folder first. A failure
    // leaves module_ null, which Loaded() reports.
    module_ = LoadLibraryExW(path_.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

Plugin::~Plugin() {
    if (module_) FreeLibrary(module_);
}

StackExport Plugin::Export(const char* name) const {
    return reinterpret_cast<StackExport>(reinterpret_cast<void*>(Raw(name)));
}

}  // namespace harness
