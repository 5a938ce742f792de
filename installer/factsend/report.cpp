/*
 * Turns machine facts and product values into one web address and opens it. Report drives the
 * path: it checks the server, has CollectReportFields fill a CInfoReport, and has ReportUrl wrap
 * the Base64 text from BuildReportQuery. The machine identity is the MD5 of a GUID kept in the
 * user's registry, the board serial and the processor id. Reporter remembers the last two, while
 * the GUID is read again at each call. A missing serial or processor id is an empty text, so a
 * report can still go out with gaps.
 */
#include "report.h"

#include "md5.h"
#include "web_address.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace factsend {
namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Meridax\\Wareloom";
constexpr char kGuidKey[] = "Software\\Classes\\CLSID\\{D0A71FED-3720-4a52-B13F-54823E85407D}";
constexpr size_t kValueChars = 260;
constexpr size_t kFactLimit = 511;
constexpr size_t kQueryChars = 260;

std::wstring ReadProductValue(const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return {};
    wchar_t buffer[kValueChars] = {};
    // Room for one character is held back, so a value stored without its NUL still ends inside the
    // zeroed buffer. A value over 259 characters fails the query and reads as empty.
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    buffer[kValueChars - 1] = L'\0';
    return buffer;
}

std::string Ansi(const std::wstring& wide) {
    if (wide.empty()) return {};
    const int n = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring Wide(const std::string& narrow) {
    if (narrow.empty()) return {};
    const int n = MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, narrow.data(), static_cast<int>(narrow.size()), &out[0], n);
    return out;
}

bool IsBlank(const std::string& text) {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
    return true;
}

// The 9x family's firmware text at linear address 0xFEC71.
std::string NineXFirmwareText() {
    // Works as a plain pointer on the 9x family, where low memory is visible to the process;
    // BoardSerial asks IsNineX before it comes here.
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(0xFEC71));
    return std::string(text, strnlen(text, kFactLimit));
}

void ShellOpen(const wchar_t* url, int show, void*) { ShellExecuteW(nullptr, L"open", url, nullptr, nullptr, show); }

}  // namespace

std::string Md5Text(const std::string& text, bool upperCase) { return Md5::Hex(text, upperCase); }

std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Three bytes become four digits of six bits: "Man" gives "TWFu". Adding 2 to `i`, rather than
    // taking it from the unsigned size, keeps texts under three bytes from wrapping.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One byte left gives two digits and two "=", as "M" gives "TQ=="; two bytes left give three
    // and one, as "Ma" gives "TWE=".
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool ReadReportSettings(const std::wstring& iniPath, ReportSettings* settings) {
    wchar_t server[512] = {};
    GetPrivateProfileStringW(L"Report", L"Server", kDefaultServer, server, 512, iniPath.c_str());
    settings->server = server;
    while (!settings->server.empty() && settings->server.back() == L'/') settings->server.pop_back();
    wchar_t check[64] = {};
    GetPrivateProfileStringW(L"Report", L"CheckText", L"", check, 64, iniPath.c_str());
    settings->checkText = Ansi(check);
    return settings->checkText.size() == 14;
}

std::string Reporter::MachineGuid() {
    // Returned when the registry cannot keep an identity, so the GUID part hashed by MachineId has
    // the same length either way.
    std::string result(38, 'x');
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, kGuidKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return result;
    char value[kValueChars + 1] = {};
    DWORD size = kValueChars;
    DWORD type = 0;
    if (RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS &&
        type == REG_SZ) {
        const size_t length = strnlen(value, kValueChars);
        if (length == 38 || length == 39) {
            RegCloseKey(key);
            return std::string(value, 38);
        }
    }
    GUID guid{};
    // The new GUID counts as the identity once it is stored. If that fails the 38 x's stay, rather
    // than an identity that changes with each report.
    if (SUCCEEDED(CoCreateGuid(&guid))) {
        char text[64];
        // The second group is upper case and the third lower. MachineId hashes the text as it
        // stands, so the same GUID in another case would give another identity.
        snprintf(text, sizeof text, "{%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                 static_cast<unsigned long>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                 guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
        // Stored without a terminating NUL, as the identity has always been.
        if (RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 38) == ERROR_SUCCESS)
            result.assign(text, 38);
    }
    RegCloseKey(key);
    return result;
}

bool Reporter::QueryWmiText(const wchar_t* cls, const wchar_t* property, std::string* text) {
    std::vector<std::wstring> values;
    if (!facts_->QueryWmiValues(cls, property, &values)) return false;
    std::wstring joined;
    for (size_t i = 0; i < values.size(); ++i) {
        const size_t grown = joined.size() + (i ? 1 : 0) + values[i].size();
        // Whole values are joined with "+" while the text stays under 511 characters, so "A1" and
        // "B2" give "A1+B2". A first value that is too long leaves an empty text with a true
        // result, and BoardSerial then falls back to the firmware.
        if (grown >= kFactLimit) break;
        if (i) joined += L'+';
        joined += values[i];
    }
    *text = Ansi(joined);
    return true;
}

std::string Reporter::BoardSerial() {
    // An empty serial is remembered too, so a failed query is not tried again in the life of this
    // object.
    if (haveBoard_) return board_;
    std::string text;
    if (facts_->IsNineX()) {
        text = NineXFirmwareText();
    } else if (!QueryWmiText(L"Win32_Baseboard", L"SerialNumber", &text)) {
        text.clear();
    }
    if (IsBlank(text)) text = facts_->ReadFirmwareText();
    if (text.size() > kFactLimit) text.resize(kFactLimit);
    board_ = text;
    haveBoard_ = true;
    return board_;
}

std::string Reporter::ProcessorId() {
    if (haveProcessor_) return processor_;
    std::string text;
    if (facts_->IsNineX() || !QueryWmiText(L"Win32_Processor", L"ProcessorId", &text)) text.clear();
    processor_ = text;
    haveProcessor_ = true;
    return processor_;
}

std::string Reporter::MachineId() {
    // The dashes stay when a fact is empty: without board and processor the hashed text is the
    // GUID and "--".
    return Md5Text(MachineGuid() + "-" + BoardSerial() + "-" + ProcessorId(), true);
}

void Reporter::CollectReportFields(CInfoReport* report, const std::string& checkText) {
    report->machineId = Wide(MachineId());
    report->product = L"loom";
    report->oemName = ReadProductValue(L"OemName");
    report->version = ReadProductValue(L"Version");
    // Comes last because it covers the four fields set above, in this order, with the check text
    // at the end; another order gives another value.
    report->check = Wide(Md5Text(Ansi(report->machineId + report->oemName + report->product + report->version) + checkText,
                                 false));
}

std::wstring Reporter::BuildReportQuery(const CInfoReport& report) {
    std::wstring query = L"u=" + report.machineId + L"&p=" + report.oemName + L"&n=" + report.product + L"&v=" +
                         report.version + L"&cs=" + report.check;
    if (query.size() > kQueryChars - 1) query.resize(kQueryChars - 1);
    const std::string encoded = Base64(Ansi(query));
    // Base64 makes four characters of three bytes: 192 bytes give 256 and fit, 193 give 260 and do
    // not. The parameter names, the two 32-digit hashes and "loom" take 83 bytes, which leaves 109
    // for the OEM name and version together.
    if (encoded.size() > kQueryChars - 1) return {};
    return Wide(encoded);
}

std::wstring Reporter::ReportUrl(const CInfoReport& report, const std::wstring& server, const wchar_t* path) {
    const std::wstring encoded = BuildReportQuery(report);
    if (encoded.empty()) return {};
    // A query decoder turns a bare "+" into a blank: the Base64 text goes percent-encoded.
    std::wstring url = server + path;
    for (wchar_t c : encoded) {
        if (c == L'+') url += L"%2B";
        else if (c == L'/') url += L"%2F";
        else if (c == L'=') url += L"%3D";
        else url += c;
    }
    return url;
}

bool Reporter::Report(const ReportSettings& settings, const wchar_t* path, OpenUrlFunc open, void* context) {
    // The shell opens whatever it is given: a program or a file named as the server would run.
    if (!wlweb::IsWebAddress(settings.server)) return false;
    CInfoReport report;
    CollectReportFields(&report, settings.checkText);
    const std::wstring url = ReportUrl(report, settings.server, path);
    if (url.empty()) return false;
    (open ? open : ShellOpen)(url.c_str(), SW_SHOWMAXIMIZED, context);
    // True tells that the address was handed over, not that a page came up: OpenUrlFunc returns
    // nothing.
    return true;
}

}  // namespace factsend
