// Test host for getfront.dll: binds the exports by name, as an outside host does, and runs a
// script (one command a line, fields split by "|"), writing one result line per command:
//   init[|FOLDER]  quit  maxspeed|N  filename|URL|CAPACITY  filenamenull
//   proxy|TYPE|PORT|HOST|USER|PASSWORD ("-" for null)
//   create|key=value|... (url referrer user password file caller dir time max main overwrite keep)
//   createnull  info|ID  infonull|ID  stop|ID|FLAG  delete|ID  limit|ID|N  sleep|MS
//   waitstate|ID|STATE|MS (polls P2SP_GetTaskInfo until the state is STATE)
//   waitpercent|ID|PERCENT|MS (polls until the task is at PERCENT or more, or no longer running)  assign
//   racedelete|ID|MS  racequit|ID|MS (P2SP_GetTaskInfo on a thread; MS after the core's UpdateInfo
//   began, this thread removes the task or quits)
//   waitprobe|MS (until the stand-in's journal shows the probe's StopSync or second Start)
//   front_host.exe SCRIPT OUT
#include "getfront.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t bar = text.find('|', start);
        parts.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) return parts;
        start = bar + 1;
    }
}

template <typename T> T Bind(HMODULE m, const char* name) {
    return reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

void SetText(wchar_t* field, size_t capacity, const std::string& value) {
    const std::wstring w = FromUtf8(value);
    wcsncpy(field, w.c_str(), capacity);  // a value of the field's whole size has no NUL
}

struct Race {
    P2SP_GetTaskInfo_Fn info;
    int id;
    int result;
    P2SP_TASK_INFO record;
};

DWORD WINAPI RaceInfo(void* argument) {
    auto* r = static_cast<Race*>(argument);
    r->result = r->info(r->id, &r->record);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    FILE* script = fopen(argv[1], "rb");
    FILE* out = fopen(argv[2], "wb");
    if (!script || !out) return 3;
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    folder.resize(folder.find_last_of(L'\\') + 1);
    HMODULE lib = LoadLibraryW((folder + L"getfront.dll").c_str());
    if (!lib) {
        fprintf(out, "load=0 error=%lu\n", GetLastError());
        return 4;
    }
    auto init = Bind<P2SP_Init_Fn>(lib, "P2SP_Init");
    auto quit = Bind<P2SP_Quit_Fn>(lib, "P2SP_Quit");
    auto maxSpeed = Bind<P2SP_SetMaxDownloadSpeed_Fn>(lib, "P2SP_SetMaxDownloadSpeed");
    auto fileName = Bind<GetFilenameByURL_Fn>(lib, "GetFilenameByURL");
    auto proxy = Bind<SetProxy_Fn>(lib, "SetProxy");
    auto create = Bind<P2SP_CreateTask_Fn>(lib, "P2SP_CreateTask");
    auto stop = Bind<P2SP_StopTask_Fn>(lib, "P2SP_StopTask");
    auto info = Bind<P2SP_GetTaskInfo_Fn>(lib, "P2SP_GetTaskInfo");
    auto remove = Bind<P2SP_DeleteTask_Fn>(lib, "P2SP_DeleteTask");
    auto limit = Bind<P2SP_TASK_LimitDownloadSpeed_Fn>(lib, "P2SP_TASK_LimitDownloadSpeed");
    void* assign = reinterpret_cast<void*>(GetProcAddress(lib, "_ZN4P2SPaSERKS_"));
    if (!init || !quit || !maxSpeed || !fileName || !proxy || !create || !stop || !info || !remove || !limit) {
        fprintf(out, "bind=0\n");
        return 5;
    }
    char buffer[8192];
    while (fgets(buffer, sizeof buffer, script)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        const std::vector<std::string> p = Split(line);
        const std::string& c = p[0];
        auto arg = [&](size_t i) { return i < p.size() ? p[i] : std::string(); };
        auto num = [&](size_t i) { return static_cast<int>(strtol(arg(i).c_str(), nullptr, 0)); };
        auto text = [&](size_t i) { return FromUtf8(arg(i)); };
        if (c == "init") {
            const std::wstring f = text(1);
            fprintf(out, "init=%d\n", init(p.size() > 1 ? f.c_str() : nullptr));
        } else if (c == "quit") {
            fprintf(out, "quit=%d\n", quit());
        } else if (c == "maxspeed") {
            fprintf(out, "maxspeed=%d\n", maxSpeed(num(1)));
        } else if (c == "filename" || c == "filenamenull") {
            wchar_t name[300] = {};
            const std::wstring url = text(1);
            const int r = fileName(c == "filenamenull" ? nullptr : url.c_str(), name, p.size() > 2 ? num(2) : 300);
            fprintf(out, "filename=%d name=%s\n", r, Utf8(name).c_str());
        } else if (c == "proxy") {
            std::wstring t[3] = {text(3), text(4), text(5)};
            const wchar_t* v[3];
            for (int i = 0; i < 3; ++i) v[i] = arg(3 + static_cast<size_t>(i)) == "-" ? nullptr : t[i].c_str();
            fprintf(out, "proxy=%d\n", proxy(num(1), num(2), v[0], v[1], v[2]));
        } else if (c == "create" || c == "createnull") {
            static P2SP_TASK_PARAM param;
            memset(&param, 0, sizeof param);
            for (size_t i = 1; i < p.size(); ++i) {
                const size_t eq = p[i].find('=');
                const std::string key = p[i].substr(0, eq), value = eq == std::string::npos ? "" : p[i].substr(eq + 1);
                if (key == "url") SetText(param.url, 2084, value);
                else if (key == "referrer") SetText(param.referrer, 2084, value);
                else if (key == "user") SetText(param.user_name, 64, value);
                else if (key == "password") SetText(param.password, 64, value);
                else if (key == "file") SetText(param.file_name, 260, value);
                else if (key == "caller") SetText(param.caller_name, 260, value);
                else if (key == "dir") SetText(param.save_dir, 260, value);
                else if (key == "time") param.reference_time = strtoull(value.c_str(), nullptr, 10);
                else if (key == "max") param.max_connections = atoi(value.c_str());
                else if (key == "main") param.main_source_only = atoi(value.c_str());
                else if (key == "overwrite") param.overwrite = atoi(value.c_str());
                else if (key == "keep") param.keep_resume_ranges = atoi(value.c_str());
            }
            int id = -1;
            const int r = create(c == "createnull" ? nullptr : &param, &id);
            fprintf(out, "create=%d id=%d\n", r, id);
        } else if (c == "info" || c == "infonull" || c == "waitstate" || c == "waitpercent") {
            P2SP_TASK_INFO record;
            memset(&record, 0xAB, sizeof record);
            record.error_code = 0x7777;
            int r = 0;
            const DWORD start = GetTickCount();
            for (;;) {
                r = info(num(1), c == "infonull" ? nullptr : &record);
                const bool reached = c == "waitstate" ? r == 0 && record.state == num(2)
                                     : c == "waitpercent" ? r == 0 && (record.state != 4 || record.percent >= num(2))
                                                          : true;
                if (reached || GetTickCount() - start > static_cast<DWORD>(num(3))) break;
                Sleep(50);
            }
            const unsigned char* keep = record.untouched_8;
            record.file_name[259] = 0;
            fprintf(out,
                    "%s=%d size=%llu name=%s state=%d error=%d percent=%d speed=%d v1=%d v2=%d bytes=%llu,%llu,%llu,%llu "
                    "keep=%02x%02x%02x%02x%02x%02x%02x%02x ms=%lu\n",
                    c.c_str(), r, static_cast<unsigned long long>(record.file_size), Utf8(record.file_name).c_str(),
                    record.state, record.error_code, record.percent, record.speed, record.value1, record.value2,
                    static_cast<unsigned long long>(record.bytes[0]), static_cast<unsigned long long>(record.bytes[1]),
                    static_cast<unsigned long long>(record.bytes[2]), static_cast<unsigned long long>(record.bytes[3]),
                    keep[0], keep[1], keep[2], keep[3], keep[4], keep[5], keep[6], keep[7], GetTickCount() - start);
        } else if (c == "stop") {
            fprintf(out, "stop=%d\n", stop(num(1), num(2)));
        } else if (c == "delete") {
            fprintf(out, "delete=%d\n", remove(num(1)));
        } else if (c == "limit") {
            fprintf(out, "limit=%d\n", limit(num(1), num(2)));
        } else if (c == "sleep") {
            Sleep(static_cast<DWORD>(num(1)));
        } else if (c == "waitprobe") {
            // The probe is done when the stand-in core saw it stop the task or start it again.
            wchar_t path[1024] = {};
            GetEnvironmentVariableW(L"WARELOOM_SWARMGET_JOURNAL", path, 1024);
            const DWORD start = GetTickCount();
            bool done = false;
            while (!done && GetTickCount() - start < static_cast<DWORD>(num(1))) {
                int starts = 0;
                if (FILE* j = _wfopen(path, L"rb")) {
                    char l[8192];
                    while (fgets(l, sizeof l, j)) {
                        if (strncmp(l, "Start #1 ", 9) == 0) ++starts;
                        if (strncmp(l, "StopSync #1", 11) == 0) done = true;
                    }
                    fclose(j);
                }
                done = done || starts >= 2;
                if (!done) Sleep(50);
            }
            fprintf(out, "waitprobe=%d ms=%lu\n", done ? 1 : 0, GetTickCount() - start);
        } else if (c == "racedelete" || c == "racequit") {
            // P2SP_GetTaskInfo on a thread of its own, and MS later the task's removal here.
            Race race{info, num(1), -1, {}};
            HANDLE t = CreateThread(nullptr, 0, RaceInfo, &race, 0, nullptr);
            // Removal starts once the core is inside that call's UpdateInfo.
            wchar_t path[1024] = {};
            GetEnvironmentVariableW(L"WARELOOM_SWARMGET_JOURNAL", path, 1024);
            for (const DWORD start = GetTickCount(); GetTickCount() - start < 30000;) {
                bool inside = false;
                if (FILE* j = _wfopen(path, L"rb")) {
                    char l[8192];
                    while (fgets(l, sizeof l, j)) inside = inside || strncmp(l, "UpdateInfo #1 begin", 19) == 0;
                    fclose(j);
                }
                if (inside) break;
                Sleep(10);
            }
            Sleep(static_cast<DWORD>(num(2)));
            const int removed = c == "racedelete" ? remove(num(1)) : quit();
            WaitForSingleObject(t, INFINITE);
            CloseHandle(t);
            race.record.file_name[259] = 0;
            fprintf(out, "%s=%d info=%d name=%s\n", c.c_str(), removed, race.result, Utf8(race.record.file_name).c_str());
        } else if (c == "assign") {
#if defined(__x86_64__)
            // The member's first argument is the object on x86_64.
            typedef void* (*AssignFn)(void* self, const void* other);
            void* a[1] = {reinterpret_cast<void*>(0x1234)};
            void* b[1] = {reinterpret_cast<void*>(0x5678)};
            void* r = assign ? reinterpret_cast<AssignFn>(assign)(a, b) : nullptr;
            fprintf(out, "assign=%s\n", assign && r == a && a[0] == b[0] ? "ok" : "bad");
#else
            fprintf(out, "assign=%s\n", assign ? "found" : "missing");
#endif
        } else {
            fprintf(out, "unknown=%s\n", c.c_str());
        }
        fflush(out);
    }
    fprintf(out, "end\n");
    fclose(out);
    fclose(script);
    return 0;
}
