// GenUUID from scripted hardware facts in each seed mode, against the MD5 of the text the
// test builds itself, and once on this machine's own sources. The seed lives under
// HKEY_CLASSES_ROOT: the cases keep and restore it.
#include "account_test_env.h"

#include <cstring>

#include "hash_routines.h"
#include "machine_identity.h"

namespace {

using namespace gryd;
using grydtest::Wide;

// The fields are public and a test changes them directly. Changes take effect after the next Seed,
// which installs the source again and so drops the parts kept from the earlier call.
struct ScriptedHardware final : HardwareSource {
    std::vector<std::string> BoardSerials() override { return boards; }
    std::vector<std::string> ProcessorIds() override { return processors; }
    std::vector<AdapterFact> Adapters() override { return adapters; }
    std::string BiosArea() override { return bios; }
    std::string DiskIdentify() override { return disk; }
    std::vector<std::string> boards{"SN-1", "SN-2"};
    std::vector<std::string> processors{"BFEBFBFF000306A9"};
    // The first adapter is there to be left out: the expected texts hold the other two, joined
    // with a plus sign.
    std::vector<AdapterFact> adapters{{"VMware Virtual Ethernet Adapter", {1, 2, 3, 4, 5, 6}},
                                      {"Realtek PCIe", {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
                                      {"Intel(R) Wireless", {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}}};
    // The length 20 keeps the embedded NUL: 15 characters, the NUL, then "tail". The expected
    // texts end at 2012, so what follows the NUL must not be used.
    std::string bios = std::string("BIOS 08/15/2012\0tail", 20);
    std::string disk;
};

std::string Md5Hex(const std::string& text) {
    std::uint8_t digest[16];
    Md5Digest(digest, text.data(), static_cast<unsigned>(text.size()));
    char hex[33];
    // Each call writes two digits and a NUL, which the next call overwrites; the last NUL lands in
    // hex[32].
    for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    return hex;
}

// A 512-byte IDENTIFY block with the three fields stored as the drive does (bytes of each
// word swapped).
std::string IdentifyBlock(const std::string& serial20, const std::string& firmware8, const std::string& model40) {
    auto fit = [](std::string text, size_t size) {
        // Pads with blanks or cuts to the exact field size, so that the replacements below cannot
        // change the block's 512 bytes.
        text.resize(size, ' ');
        return text;
    };
    std::string block(512, '\0');
    // Offsets are given in 16-bit words, so word 10 is byte 20, word 23 byte 46 and word 27 byte
    // 54.
    block.replace(10 * 2, 20, fit(serial20, 20));
    block.replace(23 * 2, 8, fit(firmware8, 8));
    block.replace(27 * 2, 40, fit(model40, 40));
    for (size_t i = 0; i < 512; i += 2) std::swap(block[i], block[i + 1]);
    return block;
}

struct MachineIdentity : ::testing::Test {
    void SetUp() override {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, kIdentityKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &key, nullptr));
        wchar_t value[128] = {};
        // Holding back two bytes keeps the last character zero, so the text is terminated whatever
        // the registry returns.
        DWORD size = sizeof value - 2;
        // Remembers whether there was a value at all, so that TearDown deletes the test's seed on
        // a computer that had none.
        had = RegQueryValueExW(key, nullptr, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size) == ERROR_SUCCESS;
        saved = value;
        RegCloseKey(key);
        SetHardwareSource(&hardware);
    }
    void TearDown() override {
        // This must come before the source is reset, because Seed installs the scripted hardware
        // again, and that object dies with the fixture.
        Seed(had ? saved : L"");
        SetHardwareSource(nullptr);
    }
    void Seed(const std::wstring& text) {
        HKEY key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, kIdentityKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 &key, nullptr));
        if (text.empty())
            RegDeleteValueW(key, nullptr);
        else
            RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * 2));
        RegCloseKey(key);
        SetHardwareSource(&hardware);  // forgets the kept parts
    }
    std::wstring SeedValue() {
        wchar_t value[128] = {};
        LONG size = sizeof value - 2;
        RegQueryValueW(HKEY_CLASSES_ROOT, kIdentityKey, value, &size);
        return value;
    }
    std::string Uuid() {
        char buffer[64] = {};
        // The length goes in as the buffer's capacity and comes back as the number of digits.
        int length = 50;
        EXPECT_EQ(1, GenUUID(buffer, &length));
        EXPECT_EQ(32, length);
        return buffer;
    }
    ScriptedHardware hardware;
    bool had = false;
    std::wstring saved;
};

const char kGuid[] = "{6A1E9F62-3C4B-4D8E-9F10-0123456789AB}";

TEST_F(MachineIdentity, ModeFourJoinsSeedBoardAdaptersAndProcessor) {
    Seed(L"4" + Wide(kGuid));
    EXPECT_EQ(Md5Hex(std::string(kGuid) + "-SN-1+SN-2-00-11-22-33-44-55+AA-BB-CC-DD-EE-FF-BFEBFBFF000306A9"), Uuid());
    // A blank board serial gives way to the BIOS text; VMware alone leaves no adapter.
    hardware.boards = {"   "};
    // The lower-case name shows that the VMware match ignores case.
    hardware.adapters = {{"vmware adapter", {1, 2, 3, 4, 5, 6}}};
    Seed(L"4" + Wide(kGuid));
    // The empty adapter part keeps its separators, hence the two hyphens in a row.
    EXPECT_EQ(Md5Hex(std::string(kGuid) + "-BIOS 08/15/2012--BFEBFBFF000306A9"), Uuid());
}

TEST_F(MachineIdentity, ModeThreeUsesTheBoardSerialAlone) {
    Seed(L"3" + Wide(kGuid));
    EXPECT_EQ(Md5Hex(std::string(kGuid) + "-SN-1+SN-2"), Uuid());
}

TEST_F(MachineIdentity, ModeOneTakesTheDiskAndTheBiosArea) {
    hardware.disk = IdentifyBlock("SERIAL0123456789ABCD", "01.02A03", "  WDC WD5000AAKS");
    Seed(Wide(kGuid));  // 38 characters, no mode digit
    // The disk part takes WD from the model past its leading blanks, 01.0 from the firmware and
    // then all 20 characters of the serial.
    EXPECT_EQ(Md5Hex("WD01.0SERIAL0123456789ABCD-" + std::string(kGuid) + "-BIOS 08/15/2012"), Uuid());
    hardware.disk.clear();
    Seed(Wide(kGuid));
    // Without a disk block, 39 letters k stand in its place, so the text still has three parts.
    EXPECT_EQ(Md5Hex(std::string(39, 'k') + "-" + kGuid + "-BIOS 08/15/2012"), Uuid());
}

TEST_F(MachineIdentity, AMissingSeedIsMadeOnceAndKept) {
    Seed(L"");
    const std::string first = Uuid();
    const std::wstring seed = SeedValue();
    // The mode digit 4 and the 38 characters of a braced GUID.
    ASSERT_EQ(39u, seed.size());
    EXPECT_EQ(0u, seed.find(L"4{"));
    // Characters 16 to 19 are the GUID's third group: two for the digit and brace, eight, a
    // hyphen, four and a hyphen come before it. Its letters must be lower case, and the hash uses
    // the seed exactly as stored, without the mode digit.
    const std::wstring third = seed.substr(16, 4);
    for (wchar_t c : third) EXPECT_TRUE(!iswalpha(c) || iswlower(c)) << wltest::Utf8(seed);
    EXPECT_EQ(Md5Hex(wltest::Utf8(seed.substr(1)) + "-SN-1+SN-2-00-11-22-33-44-55+AA-BB-CC-DD-EE-FF-BFEBFBFF000306A9"),
              first);
    EXPECT_EQ(first, Uuid());
    EXPECT_EQ(seed, SeedValue());
}

// A capacity of 49 is refused with buffer and length untouched, although the result has just 32
// digits.
TEST_F(MachineIdentity, TheBufferMustHoldFifty) {
    char buffer[64];
    std::memset(buffer, '#', sizeof buffer);
    int length = 49;
    EXPECT_EQ(0, GenUUID(buffer, &length));
    EXPECT_EQ(49, length);
    EXPECT_EQ('#', buffer[0]);
    length = 50;
    EXPECT_EQ(1, GenUUID(buffer, &length));
    EXPECT_EQ(32, length);
    EXPECT_EQ(32u, std::strlen(buffer));
}

TEST_F(MachineIdentity, ThisMachinesOwnSourcesGiveThirtyTwoDigits) {
    // Null selects the computer's own sources. Their values are unknown here, so the test checks
    // the form, and that a second call and the wide variant agree.
    SetHardwareSource(nullptr);
    const std::string id = Uuid();
    ASSERT_EQ(32u, id.size());
    for (char c : id) EXPECT_TRUE(isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
    EXPECT_EQ(id, Uuid());
    wchar_t wide[50];
    EXPECT_EQ(1, GetMachineIdString(wide));
    EXPECT_EQ(Wide(id), wide);
}

}  // namespace
