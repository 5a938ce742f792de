/* zeluac: started through the shell with administrator rights (its manifest asks for them),
   it starts the command line that follows the first "-zeluac " and ends at once, so that the
   started program inherits the elevated token.

   The program has no C runtime: its own entry, kernel32 only, nothing the compiler could turn
   into a library call (no struct copies or zeroing loops). Whatever stands after the marker is
   someone else's text, so only a quoted absolute path is accepted, and that exact file is
   what runs: it goes to CreateProcessW as the application name, which neither searches the
   path nor guesses an extension, and fails when the file does not exist. No handle of ours is
   handed down. */
#include <windows.h>

static const WCHAR kMarker[] = L"-zeluac ";
#define MARKER_LENGTH 8

/* The text after the first exact, case-sensitive "-zeluac ", or NULL. */
static WCHAR* AfterMarker(WCHAR* line)
{
    for (; *line; ++line) {
        int i = 0;
        while (i < MARKER_LENGTH && line[i] == kMarker[i])
            ++i;
        if (i == MARKER_LENGTH)
            return line + MARKER_LENGTH;
    }
    return NULL;
}

static int IsSlash(WCHAR c) { return c == L'\\' || c == L'/'; }

/* `text` must begin with a quoted absolute path ("X:\..." or "\\server\..."). On success the
   closing quote is found and the path is copied into `path` (NUL-terminated). */
static int QuotedAbsolutePath(const WCHAR* text, WCHAR* path, int capacity)
{
    int n = 0;
    if (text[0] != L'"')
        return 0;
    ++text;
    while (text[n] && text[n] != L'"') {
        if (n + 1 >= capacity)
            return 0;
        path[n] = text[n];
        ++n;
    }
    if (text[n] != L'"' || n < 3)
        return 0;
    path[n] = 0;
    if (((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) && path[1] == L':' &&
        IsSlash(path[2]))
        return 1;
    return IsSlash(path[0]) && IsSlash(path[1]) && path[2] != L'?' && path[2] != L'.';
}

/* Long enough for any path that the shell hands a program (32,767 characters with the
   "\\?\" form, which we do not take). */
#define PATH_CAPACITY 1024

void WINAPI ZeluacEntry(void)
{
    /* Static, so that the entry needs no stack probe (there is no runtime to provide one). */
    static WCHAR program[PATH_CAPACITY];
    static STARTUPINFOW startup;
    static PROCESS_INFORMATION info;
    WCHAR* line = GetCommandLineW();
    WCHAR* run = line && *line ? AfterMarker(line) : NULL;
    if (run && *run && QuotedAbsolutePath(run, program, PATH_CAPACITY)) {
        GetStartupInfoW(&startup);
        /* Our standard handles are not handed down, so the child must not be told to use them. */
        startup.dwFlags &= ~STARTF_USESTDHANDLES;
        if (CreateProcessW(program, run, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) {
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        }
    }
    ExitProcess(0);
}
