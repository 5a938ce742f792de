// The install and uninstall report: machine facts and product values packed into one
// query, Base64-encoded and opened as the report page in the user's browser.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

namespace factsend {

// Where the machine facts come from; tests put a double in its place.
class MachineFacts {
public:
    virtual ~MachineFacts() = default;
    virtual bool IsNineX() { return (GetVersion() & 0x80000000u) != 0; }
    // One text per object that WMI returned for "SELECT * FROM <cls>", in order; false
    // when WMI cannot be reached, a step fails or a value is null.
    virtual bool QueryWmiValues(const wchar_t* cls, const wchar_t* property, std::vector<std::wstring>* values);
    // The firmware's text at physical address 0xFEC71, "" on any failure.
    virtual std::string ReadFirmwareText();
};

// Opens a URL the way the report does (ShellExecuteW, "open", shown maximised).
using OpenUrlFunc = void (*)(const wchar_t* url, int show, void* context);

// Report settings: factsend.ini beside the library, section [Report].
struct ReportSettings {
    std::wstring server;     // "Server": scheme and host, no trailing slash
    std::string checkText;   // "CheckText": the 14 characters the report server mixes in too
};
// The settings in `iniPath`; false when CheckText is missing or not 14 characters.
bool ReadReportSettings(const std::wstring& iniPath, ReportSettings* settings);
constexpr wchar_t kDefaultServer[] = L"https://www.wareloom.example";

class CInfoReport {
public:
    virtual ~CInfoReport() = default;
    std::wstring machineId;  // u
    std::wstring oemName;    // p
    std::wstring product;    // n
    std::wstring version;    // v
    std::wstring check;      // cs
};

// The facts of one process: the board serial and processor id are taken once.
class Reporter {
public:
    explicit Reporter(MachineFacts* facts) : facts_(facts) {}

    std::string MachineGuid();  // 38 characters
    std::string BoardSerial();
    std::string ProcessorId();
    std::string MachineId();  // 32 upper-case hexadecimal digits
    void CollectReportFields(CInfoReport* report, const std::string& checkText);

    // The query's Base64 text, "" when it would not fit into 259 characters.
    static std::wstring BuildReportQuery(const CInfoReport& report);
    // server + path + the Base64 text with "+", "/" and "=" percent-encoded; "" when the
    // query is too long.
    static std::wstring ReportUrl(const CInfoReport& report, const std::wstring& server, const wchar_t* path);

    // One whole report: collects, builds and opens; false when nothing was opened.
    bool Report(const ReportSettings& settings, const wchar_t* path, OpenUrlFunc open, void* context);

private:
    bool QueryWmiText(const wchar_t* cls, const wchar_t* property, std::string* text);

    MachineFacts* facts_;
    bool haveBoard_ = false, haveProcessor_ = false;
    std::string board_, processor_;
};

// "%02X..." of the MD5 of `text`, upper or lower case.
std::string Md5Text(const std::string& text, bool upperCase);
std::string Base64(const std::string& bytes);

}  // namespace factsend
