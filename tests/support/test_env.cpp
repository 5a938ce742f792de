#include "test_env.h"

#include <windows.h>

#include <vector>

namespace wltest {

std::wstring EnvVar(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::wstring();
  std::vector<wchar_t> buf(n);
  n = GetEnvironmentVariableW(name, buf.data(), n);
  return std::wstring(buf.data(), n);
}

bool ReadWholeFile(const std::wstring& path, std::string* bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bytes->clear();
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got > 0) bytes->append(buf, got);
  CloseHandle(h);
  return ok;
}

std::wstring FixtureFile(const wchar_t* fixture, const wchar_t* name) {
  return EnvVar(L"WARELOOM_SERVERS") + L"\\" + fixture + L"\\" + name;
}

int FixturePort(const wchar_t* fixture) {
  std::string text;
  if (!ReadWholeFile(EnvVar(L"WARELOOM_SERVERS") + L"\\" + fixture + L".port", &text)) return 0;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    port = port * 10 + (c - '0');
    if (port > 65535) return 0;
  }
  return port;
}

std::wstring SourcePath(const wchar_t* relative) {
  return EnvVar(L"WARELOOM_SOURCE") + L"\\" + relative;
}

}  // namespace wltest
