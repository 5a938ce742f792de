// Output streams of the update family and the reader of the enciphered settings container
// ("ZelliveDat": a 36-byte header, then chunks of hex text, each RC4-enciphered on its own).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace ZELUP {
namespace Zel {

class IKStream {
public:
    virtual ~IKStream() = default;
};

class IOutStream : public IKStream {
public:
    virtual HRESULT Seek(LONG distance, DWORD method) = 0;
    virtual HRESULT GetSize(DWORD* size) = 0;
};

class IKWrite {
public:
    virtual HRESULT Write(const void* bytes, DWORD count, DWORD* written) = 0;

protected:
    ~IKWrite() = default;
};

class CFileOutStream : public IOutStream, public IKWrite {
public:
    explicit CFileOutStream(const wchar_t* path);
    ~CFileOutStream() override;
    CFileOutStream(const CFileOutStream&) = delete;
    CFileOutStream& operator=(const CFileOutStream&) = delete;
    HRESULT Seek(LONG distance, DWORD method) override;
    HRESULT GetSize(DWORD* size) override;
    HRESULT Write(const void* bytes, DWORD count, DWORD* written) override;
    bool IsOpen() const { return file_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE file_;
};

class CMemOutStream : public IOutStream, public IKWrite {
public:
    explicit CMemOutStream(std::string* target) : target_(target) {}
    HRESULT Seek(LONG, DWORD) override { return E_NOTIMPL; }
    HRESULT GetSize(DWORD* size) override;
    HRESULT Write(const void* bytes, DWORD count, DWORD* written) override;

private:
    std::string* target_;
};

constexpr size_t kZelliveDatHeaderSize = 36;
constexpr size_t kZelliveDatKeyLength = 12;
// The file beside the engine that holds the installation's key text.
extern const wchar_t kZelliveKeyFileName[];

// The installation's key text, read once from the key file beside this module; empty when
// the file is missing or not 12 characters. Never logged.
const std::wstring& InstallationKeyText();
// Reads a key file (its first line, ASCII); 0 unless it holds exactly 12 characters.
int ReadKeyFile(const std::wstring& path, std::wstring* text);

// 1 when every chunk was deciphered. Without a key text the file cannot be read (0).
int ReadZelliveDat(const wchar_t* path, IKWrite* out);
int ReadZelliveDatWithKey(const wchar_t* path, IKWrite* out, const std::wstring& keyText);
int ReadZelliveDatToFile(const wchar_t* path, const wchar_t* outputPath);

void Rc4Crypt(const uint8_t* key, size_t keyLength, uint8_t* data, size_t length);

}  // namespace Zel
}  // namespace ZELUP
