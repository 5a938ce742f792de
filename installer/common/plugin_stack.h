// The installer's side of a plug-in call: its string stack, its variables and the call
// context that every export remembers on entry. Generic over the character type of the
// installer's build (8-bit or UTF-16); the plug-ins' own logic stays 8-bit, and the
// 8-bit helpers at the bottom convert (ANSI code page) only where the installer's
// characters are wide.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace plugin {

// One stack entry as the installer lays it out: the next (lower) entry, then a text field
// of string-size characters.
template <class Char>
struct StackEntry {
    StackEntry* next;
    Char text[1];
};

// The variables area holds this many texts of string-size characters; index 10 is $R0.
constexpr int kVariableCount = 25;
constexpr int kResultVariable = 10;

template <class Char>
class CallContext {
public:
    void Remember(int stringSize, Char* variables, StackEntry<Char>** stackTop) noexcept {
        stringSize_ = stringSize;
        variables_ = variables;
        stackTop_ = stackTop;
    }
    // Only the stack top, for an export that keeps an earlier call's size and variables.
    void RememberStackTop(StackEntry<Char>** stackTop) noexcept { stackTop_ = stackTop; }
    int StringSize() const noexcept { return stringSize_; }

    // Takes the top entry into `buffer` (cut to capacity - 1 characters and a NUL) and
    // frees it. False on an empty stack or before any call: the buffer is left as it is.
    bool Pop(Char* buffer, size_t capacity) noexcept {
        if (!stackTop_ || !*stackTop_ || !buffer || capacity == 0) return false;
        StackEntry<Char>* top = *stackTop_;
        size_t n = 0;
        const size_t limit = stringSize_ > 0 ? static_cast<size_t>(stringSize_) : 0;
        while (n + 1 < capacity && n < limit && top->text[n]) {
            buffer[n] = top->text[n];
            ++n;
        }
        buffer[n] = 0;
        *stackTop_ = top->next;
        GlobalFree(top);
        return true;
    }

    // Links a zero-filled entry on top holding at most string size - 1 characters of text.
    void Push(const Char* text) noexcept {
        if (!stackTop_ || stringSize_ <= 0) return;
        auto* entry = static_cast<StackEntry<Char>*>(
            GlobalAlloc(GPTR, sizeof(StackEntry<Char>) + static_cast<size_t>(stringSize_) * sizeof(Char)));
        if (!entry) return;
        if (text) {
            for (int i = 0; i + 1 < stringSize_ && text[i]; ++i) entry->text[i] = text[i];
        }
        entry->next = *stackTop_;
        *stackTop_ = entry;
    }

    // Copies the text into variable `index` (0 to 24), cut to string size - 1 characters.
    void SetVariable(int index, const Char* text) noexcept {
        if (!text || !variables_ || index < 0 || index >= kVariableCount || stringSize_ <= 0) return;
        Char* target = variables_ + static_cast<size_t>(index) * static_cast<size_t>(stringSize_);
        int i = 0;
        for (; i + 1 < stringSize_ && text[i]; ++i) target[i] = text[i];
        target[i] = 0;
    }

private:
    int stringSize_ = 0;
    Char* variables_ = nullptr;
    StackEntry<Char>** stackTop_ = nullptr;
};

// --- 8-bit texts over either character type ---------------------------------------------

inline bool PopText(CallContext<char>& context, char* buffer, size_t capacity) noexcept {
    return context.Pop(buffer, capacity);
}
inline void PushText(CallContext<char>& context, const char* text) noexcept { context.Push(text); }
inline void SetResultVariable(CallContext<char>& context, int index, const char* text) noexcept {
    context.SetVariable(index, text);
}

inline bool PopText(CallContext<wchar_t>& context, char* buffer, size_t capacity) {
    if (!buffer || capacity == 0 || context.StringSize() <= 0) return false;
    std::wstring wide(static_cast<size_t>(context.StringSize()), L'\0');
    if (!context.Pop(&wide[0], wide.size())) return false;
    wide.resize(wcslen(wide.c_str()));
    std::string narrow;
    if (!wide.empty()) {
        const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                          nullptr, nullptr);
        if (n > 0) {
            narrow.assign(static_cast<size_t>(n), '\0');
            WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &narrow[0], n, nullptr, nullptr);
        }
    }
    const size_t count = narrow.size() < capacity - 1 ? narrow.size() : capacity - 1;
    memcpy(buffer, narrow.data(), count);
    buffer[count] = '\0';
    return true;
}

inline std::wstring WideFromAnsi(const char* text) {
    std::wstring wide;
    if (!text || !*text) return wide;
    const int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (n <= 1) return wide;
    wide.assign(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text, -1, &wide[0], n);
    wide.resize(static_cast<size_t>(n - 1));
    return wide;
}

inline void PushText(CallContext<wchar_t>& context, const char* text) {
    const std::wstring wide = WideFromAnsi(text);
    context.Push(wide.c_str());
}
inline void SetResultVariable(CallContext<wchar_t>& context, int index, const char* text) {
    if (!text) return;
    const std::wstring wide = WideFromAnsi(text);
    context.SetVariable(index, wide.c_str());
}

}  // namespace plugin

// The character type of this flavour's installer: UTF-16 where PLUGIN_UNICODE is set.
#ifdef PLUGIN_UNICODE
using PluginChar = wchar_t;
#else
using PluginChar = char;
#endif

// The plug-in entry: (main window, string size, variables, stack top, extra parameters),
// C convention.
#define PLUGIN_EXPORT(name)                                                                         \
    extern "C" void __cdecl name(HWND parent, int stringSize, PluginChar* variables,                \
                                 plugin::StackEntry<PluginChar>** stackTop, void* extra)
