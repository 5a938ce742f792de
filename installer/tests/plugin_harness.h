// Calls installer plug-in exports the way the installer does: hand-made variables and
// stack entries of this build's pointer size and 8-bit characters.
#pragma once
#include "plugin_stack.h"

#include <windows.h>

#include <string>
#include <vector>

namespace harness {

using StackExport = void(__cdecl*)(HWND, int, char*, plugin::StackEntry<char>**, void*);

class Installer {
public:
    explicit Installer(int stringSize = 1024)
        : stringSize_(stringSize), variables_(static_cast<size_t>(plugin::kVariableCount * stringSize), '\0') {}
    ~Installer() {
        while (top_) {
            auto* next = top_->next;
            GlobalFree(top_);
            top_ = next;
        }
    }
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;

    void Push(const std::string& text) {
        auto* entry = static_cast<plugin::StackEntry<char>*>(
            GlobalAlloc(GPTR, sizeof(plugin::StackEntry<char>) + static_cast<size_t>(stringSize_)));
        lstrcpynA(entry->text, text.c_str(), stringSize_);
        entry->next = top_;
        top_ = entry;
    }
    bool Empty() const { return top_ == nullptr; }
    size_t Depth() const {
        size_t n = 0;
        for (auto* e = top_; e; e = e->next) ++n;
        return n;
    }
    std::string Variable(int index) const { return std::string(&variables_[static_cast<size_t>(index * stringSize_)]); }
    void SetVariable(int index, const std::string& text) {
        lstrcpynA(&variables_[static_cast<size_t>(index * stringSize_)], text.c_str(), stringSize_);
    }
    std::string R0() const { return Variable(plugin::kResultVariable); }
    void Call(StackExport function, HWND parent = nullptr) {
        function(parent, stringSize_, variables_.data(), &top_, nullptr);
    }
    // Takes the top text off the stack; false (and *text untouched) when it is empty.
    bool Pop(std::string* text) {
        if (!top_) return false;
        auto* entry = top_;
        *text = entry->text;
        top_ = entry->next;
        GlobalFree(entry);
        return true;
    }
    // The texts from the top down, taking them all off.
    std::vector<std::string> PopAll() {
        std::vector<std::string> texts;
        std::string text;
        while (Pop(&text)) texts.push_back(text);
        return texts;
    }

private:
    int stringSize_;
    std::vector<char> variables_;
    plugin::StackEntry<char>* top_ = nullptr;
};

// A plug-in build loaded from installer-plugins/<flavour>/ of this build tree.
class Plugin {
public:
    Plugin(const wchar_t* flavour, const wchar_t* name);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;
    bool Loaded() const { return module_ != nullptr; }
    StackExport Export(const char* name) const;
    FARPROC Raw(const char* name) const { return module_ ? GetProcAddress(module_, name) : nullptr; }
    const std::wstring& Path() const { return path_; }

private:
    std::wstring path_;
    HMODULE module_ = nullptr;
};

// installer-plugins/<flavour>\<file> of this build tree.
std::wstring PluginPath(const wchar_t* flavour, const wchar_t* file);
// A program of the build's stand-ins folder (standins\<file>).
std::wstring StandinPath(const wchar_t* file);

}  // namespace harness
