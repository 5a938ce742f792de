// The secrets of the service (the data servers' default credential, the key of the saved
// login records, the web API's consumer secret) are no part of the code: the installation
// lays the file gryd_secrets.ini beside the library. Every secret is read through here,
// and none is ever written to a log.
#pragma once
#include <string>

namespace gryd {

// [section] key of the secrets file; false (and `out` empty) when the file or the value
// is missing.
bool ReadServiceSecret(const wchar_t* section, const wchar_t* key, std::wstring* out);

// Zeroes a secret's characters where they stand (a plain clear leaves them in the freed
// memory), then empties it.
void WipeSecret(std::wstring* text);
void WipeSecret(std::string* text);

}  // namespace gryd
