/*
 * Prepares the replacement of the program's own files by a separate helper program.
 * WriteSelfUpdate first has WriteInfo describe the job in an info file: source, destination and
 * CRC per file, message texts and the command line for the restart. WriteHelper then puts the
 * helper image beside it. The helper comes second, so a job that could not be described gets no
 * new helper. Nothing here starts the helper; WriteSelfUpdate returns 1 when both files are
 * written and otherwise sets failed and returns 0.
 */
#include "zellivx/self_update_writer.h"

#include <windows.h>

#include <cwchar>
#include <vector>

#include "zel/paths.h"
#include "zel/settings_text.h"
#include "zellivx/index_file.h"
#include "zellivx/session.h"
#include "zellivx/session_log.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
constexpr int32_t kOwnChannel = 0;
constexpr wchar_t kSection[] = L"UpdateSelf";
constexpr wchar_t kMessages[] = L"UpdateSelfMessage";

bool Put(const std::wstring& path, const wchar_t* section, const std::wstring& key, const std::wstring& value) {
    return WritePrivateProfileStringW(section, key.c_str(), value.c_str(), path.c_str()) != 0;
}

std::wstring Text(int id) {
    std::wstring text;
    SessionLog::GetText(id, &text);
    return text;
}

std::wstring OwnProgram() {
    // GetModuleFileNameW returns the buffer size when it had to cut the path, so only a smaller
    // result proves a whole path. The buffer doubles from 260 up to 33280, the first size past the
    // limit of 32768; a path still cut there gives an empty string.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::wstring();
        if (n < buffer.size()) return std::wstring(buffer.data(), n);
        if (buffer.size() >= 32768) return std::wstring();
        buffer.resize(buffer.size() * 2);
    }
}

bool HasWord(const Zel::OptionMap& words, const wchar_t* word) { return words.count(word) != 0; }

// Position of the first "autorun " in `text`, letter case ignored.
size_t FindAutorunWord(const std::wstring& text) {
    // The blank is part of the match: the option is found when something follows it, not when it
    // ends the line.
    static const wchar_t kWord[] = L"autorun ";
    const size_t n = wcslen(kWord);
    for (size_t i = 0; i + n <= text.size(); ++i)
        if (_wcsnicmp(text.c_str() + i, kWord, n) == 0) return i;
    return std::wstring::npos;
}
}  // namespace

// Words are looked up in the parsed original line, so an option already given is not added twice.
// With updateMethod 0, omitIndex 2 and the other switches off, "/autorun 1" becomes "/CONTINUE
// /autorun 1 /OMITCHECKVER /OMITINDEX 2 /SelfCs3".
std::wstring SelfUpdateWriter::RestartParameter(const UpdateEnvironment& env) {
    std::wstring parameter = L"/CONTINUE " + env.commandLine;
    Zel::OptionMap words;
    Zel::ParseOptions(env.commandLine.c_str(), &words);
    if (env.updateMethod != 0) {
        if (!HasWord(words, L"lan")) parameter += L" /lan";
    } else {
        if (!HasWord(words, L"omitcheckver")) parameter += L" /OMITCHECKVER";
        if (env.skipPreDownload && !HasWord(words, L"omitbw")) parameter += L" /omitbw";
        if (!HasWord(words, L"omitindex")) parameter += L" /OMITINDEX " + std::to_wstring(env.omitIndex);
        if (!HasWord(words, L"SelfCs3")) parameter += L" /SelfCs3";
    }
    if (env.showWindow) {
        const size_t at = FindAutorunWord(parameter);
        // "/autorun 1" turns into "/!autorun 1": the text stays in the line, but under another
        // option name.
        if (at != std::wstring::npos) parameter.insert(at, L"!");
    }
    if (env.testMode && !HasWord(words, L"testaddr")) parameter += L" /testaddr " + env.testAddress;
    return MaskedCommandLine(parameter);
}

// The old file goes before any check, so a failed call cannot leave an earlier job behind. One
// entry that is null, not in downloadState 3 or different from its CRC ends the call with 0. An
// empty list succeeds with SelfFileCount 0.
int SelfUpdateWriter::WriteInfo(ChannelStateMap* map, const std::wstring& path) {
    std::wstring notice = Text(1208);
    DeleteFileW(path.c_str());
    // WritePrivateProfileStringW keeps the encoding of an existing file and would create an ANSI
    // one itself, so the file is started as Unicode before the first Put.
    if (!map || !Zel::StartUnicodeProfileFile(path, CREATE_ALWAYS)) return 0;
    const UpdateEnvironment& env = Environment();
    int n = 0;
    for (const auto& item : map->Record(kOwnChannel).updateList) {
        const IndexEntry* e = item.second;
        if (!e || e->downloadState != 3 || !FileMatchesCrc(e->readyPath, e->C)) {
            SessionLog::DebugWrite((L"self-update: not ready " + (e ? e->FN : std::wstring())).c_str());
            return 0;
        }
        const std::wstring index = std::to_wstring(n);
        // The helper checks each source against this value before it copies: in the plain
        // decimal form, whatever form the index gave.
        const std::wstring crc = std::to_wstring(static_cast<uint32_t>(wcstoull(e->C.c_str(), nullptr, 10)));
        if (!Put(path, kSection, L"SrcFile" + index, e->readyPath) ||
            !Put(path, kSection, L"DstFile" + index, e->destinationPath) ||
            !Put(path, kSection, L"SrcCrc" + index, crc))
            return 0;
        if (e->UR != 0) notice += e->FN + L" ";
        ++n;
    }
    SessionLog::LogLine(notice.c_str());
    // Written after the loop because n is final only here; the chain stops at the first write that
    // fails.
    return Put(path, kSection, L"SelfFileCount", std::to_wstring(n)) &&
           Put(path, kSection, L"Autorun", std::to_wstring(env.autorun)) &&
           Put(path, kSection, L"ReloadFileName", OwnProgram()) &&
           Put(path, kMessages, L"UpdateSelfErrorTitle", Text(1209)) &&
           Put(path, kMessages, L"UpdateSelfError", Text(1210)) &&
           Put(path, kSection, L"Parameter", RestartParameter(env))
               ? 1
               : 0;
}

int SelfUpdateWriter::WriteHelper(const std::wstring& path) {
    DeleteFileW(path.c_str());
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    // The byte count is compared as well as the result, and the flush brings out late disk errors
    // before success is returned.
    const bool ok = WriteFile(file, kSelfHelperImage, static_cast<DWORD>(kSelfHelperImageSize), &written, nullptr) &&
                    written == kSelfHelperImageSize && FlushFileBuffers(file);
    CloseHandle(file);
    // A cut-off program must not be started as if whole.
    if (!ok) DeleteFileW(path.c_str());
    return ok ? 1 : 0;
}

int SelfUpdateWriter::WriteSelfUpdate(ChannelStateMap* map) {
    const std::wstring info = folder_ + L"ZelliveSelf.info";
    const std::wstring program = folder_ + L"ZelliveSelf.DAT";
    if (folder_.empty() || !WriteInfo(map, info)) {
        failed = true;
        return 0;
    }
    if (!WriteHelper(program)) {
        failed = true;
        return 0;
    }
    return 1;
}

}  // namespace LOGICAL
}  // namespace ZELUP
