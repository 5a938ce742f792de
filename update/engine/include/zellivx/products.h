// The product set of a run: the installed products (from the installed-product registry or the
// configuration file named by "cfg"), the update folder they share, their update channels and
// the built-in product set of the settings file. Process-wide; built by Initialize, read by the
// stages on one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zel/settings_text.h"

namespace ZELUP {

struct ProductRecord {
    int32_t sequence = 0;
    std::wstring ProductName;
    std::wstring Description;
    std::wstring ProgramPath;
    std::wstring UpdateSvr;
    std::wstring UpdateModule;
    std::wstring LogModule;
    std::wstring Verify;
    std::wstring ProgramName;
    int32_t valid = 0;
    int32_t fromProductSet = 0;
    int32_t ProductId = 404;
};

struct ChannelConfig {
    int32_t sequence = 0;
    int32_t id = 0;
    int32_t ShowBar = 0;
    std::wstring DescripId;
    std::wstring DescripName;
    std::wstring IndexName;
    std::wstring CheckFile;
    std::wstring folder;
    std::wstring ProgramPath;
    std::wstring ProductName;
    std::wstring Verify;
    int32_t enabled = 0;
    int32_t skipped = 0;
    int32_t signature = 0;
    int32_t TryType = 1;
    int32_t program = 1;
};

struct ProductSetEntry {
    int32_t SvrType = 0;
    std::wstring ProductName;
    std::wstring IndexName;
    std::wstring URL;
};

// "0x"/"0X" prefix: hexadecimal, else decimal; empty: 0.
int32_t ParseProductId(const std::wstring& text);
// The folder of the running program, with its trailing backslash (a test may put another).
std::wstring RunningProgramFolder();
void SetRunningProgramFolderForTests(const std::wstring& folder);

// Reads one product update-configuration file; 1 when it exists and names a channel section.
int ReadProductKid(const std::wstring& path, int32_t sequence, const std::wstring& productName,
                   std::vector<ChannelConfig>* out);

class ProductSet {
public:
    int Load(const Zel::IniText& settings);
    void LoadDefault();
    int Find(const std::wstring& name, ProductSetEntry* out) const;
    void Reset();
    const std::vector<ProductSetEntry>& Entries() const { return entries_; }

private:
    std::vector<ProductSetEntry> entries_;
    bool loaded_ = false;
};

class ProductList {
public:
    int Load(bool registryMode, const std::wstring& copyPath);
    void ResolveUpdateFolder(const std::wstring* copyPath);
    std::wstring UpdateFolder();
    int SelectByWord(const std::wstring& words);
    int FindProduct(const std::wstring& name, ProductRecord* out) const;
    int ValidProducts(std::vector<ProductRecord>* out) const;
    static int IsPresent(const ProductRecord& record);
    int ReadInstallSection(const std::wstring& copyPath);

    int BuildChannels();
    int SelectChannels(const std::wstring& words);
    int GetChannel(int32_t id, ChannelConfig* out) const;
    int PutChannel(int32_t id, const ChannelConfig& config);
    int EnabledChannels(std::vector<ChannelConfig>* out) const;
    int EnabledChannelIds(std::vector<int32_t>* out);
    int32_t FirstSignatureChannel();
    int PointChannelsToFolder(const std::wstring& folder);

    const std::vector<ProductRecord>& Products() const { return products_; }
    const std::map<int32_t, ChannelConfig>& Channels() const { return channels_; }
    // Empties everything, the update folder included (tests, and the library's unload).
    void Reset();

private:
    void Accept(ProductRecord record);
    int LoadFromRegistry();

    std::vector<ProductRecord> products_;
    std::map<int32_t, ChannelConfig> channels_;
    std::vector<int32_t> enabledIds_;
    std::wstring updateFolder_;
    int32_t accepted_ = 0;
    int32_t firstSignature_ = 0;
};

ProductList& Products();
ProductSet& BuiltInProducts();

}  // namespace ZELUP
