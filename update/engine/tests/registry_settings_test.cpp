/*
 * Checks how update settings travel between the registry and the in-memory records, and how
 * out-of-range values are corrected on the way. The fixture gives a test empty update keys and a
 * running SettingsTaskRunner, which the record reads and writes depend on. Tests then either plant
 * raw values and read them through RegistrySettings, or write through it and inspect the raw
 * values. The last two tests do without the fixture: one calls the validating copy directly, the
 * other shows what the record tasks return when no runner is active.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "engine_fixture.h"
#include "zellivx/registry_settings.h"
#include "zellivx/settings_tasks.h"

namespace {
using namespace ZELUP;
using namespace enginetest;

// Clears the update key in both hives before and after a test, so that leftovers cannot pass for
// values just written and a missing value really is missing.
class RegistrySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
        SettingsTaskRunner::SetServiceCall(nullptr);
        // Without a started runner the record tasks return 0, so nothing below would be meaningful
        // if this failed.
        ASSERT_EQ(SettingsTaskRunner::Start(), 1);
    }
    void TearDown() override {
        // The runner is stopped before the keys go, and the SettingsTasks test at the end relies
        // on none being left running.
        SettingsTaskRunner::Stop();
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
    }
};

TEST_F(RegistrySettingsTest, AMissingKeyIsCreatedAndReadsAsDefaults) {
    UpdateEnvironment env;
    // Both fields start out opposite to their defaults, so the checks below fail if reading leaves
    // them untouched.
    env.updateMode = 1;
    env.notifyWhenFinished = 0;
    ASSERT_EQ(RegistrySettings::ReadIntoEnvironment(&env), 1);
    HKEY key = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, kUpdateKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    if (key) RegCloseKey(key);
    EXPECT_EQ(env.updateMode, 0);
    EXPECT_EQ(env.updateMethod, 0);
    EXPECT_EQ(env.notifyWhenFinished, 1);
    EXPECT_EQ(env.proxy.mode, 1u) << "the validating copy";
    EXPECT_EQ(env.proxy.use, 0u);
    EXPECT_TRUE(env.lanFolder.empty());
}

TEST_F(RegistrySettingsTest, StoredValuesOutsideTheirRangesReadAsDefaults) {
    struct Case {
        const wchar_t* name;
        DWORD stored;
        // A pointer to member lets one loop check a different field for each row.
        int UpdateEnvironment::*field;
        int expected;
    } flat[] = {
        {L"Update Method", 3, &UpdateEnvironment::updateMethod, 0},
        {L"Update Method", 2, &UpdateEnvironment::updateMethod, 2},
        {L"Update Mode", 2, &UpdateEnvironment::updateMode, 0},
        {L"Update Mode", 1, &UpdateEnvironment::updateMode, 1},
        {L"NeedReboot", 7, &UpdateEnvironment::needReboot, 1},
        {L"Clean Temp Dir", 1, &UpdateEnvironment::cleanTempFolder, 1},
        {L"DoNotNotifyWhenAutoUpdateFinished", 1, &UpdateEnvironment::notifyWhenFinished, 0},
        {L"DoNotNotifyWhenAutoUpdateFinished", 0, &UpdateEnvironment::notifyWhenFinished, 1},
    };
    for (const auto& c : flat) {
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        SetDword(HKEY_CURRENT_USER, kUpdateKey, c.name, c.stored);
        UpdateEnvironment env;
        ASSERT_EQ(RegistrySettings::ReadIntoEnvironment(&env), 1);
        // The name's length identifies the row in a failure message: 13 is Update Method and 11 is
        // Update Mode.
        EXPECT_EQ(env.*c.field, c.expected) << std::wstring(c.name).size() << " stored " << c.stored;
    }
    struct ProxyCase {
        const wchar_t* name;
        DWORD stored;
        uint32_t KPROXY_SETTING::*field;
        uint32_t expected;
    } proxy[] = {
        {L"Update Proxy Mode", 3, &KPROXY_SETTING::mode, 1},
        {L"Update Proxy Mode", 5, &KPROXY_SETTING::mode, 5},
        {L"Update Proxy Method", 5, &KPROXY_SETTING::method, 0},
        {L"Update Proxy Method", 2, &KPROXY_SETTING::method, 2},
        {L"Update Use Proxy", 9, &KPROXY_SETTING::use, 1},
        {L"Update Proxy Port", 70000, &KPROXY_SETTING::port, 70000},
    };
    // The port is the one field here without a range, so 70000 comes back as stored. A mode of 3
    // falls back to 1 and a method of 5 to 0, while any use value other than 0, such as 9, reads
    // as 1.
    for (const auto& c : proxy) {
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        SetDword(HKEY_CURRENT_USER, kUpdateKey, c.name, c.stored);
        UpdateEnvironment env;
        ASSERT_EQ(RegistrySettings::ReadIntoEnvironment(&env), 1);
        EXPECT_EQ(env.proxy.*c.field, c.expected) << "stored " << c.stored;
    }
}

TEST_F(RegistrySettingsTest, WritingBackStoresEveryValueAndNeverTheNotifyMark) {
    UpdateEnvironment env;
    env.updateMode = 1;
    env.updateMethod = 2;
    env.needReboot = 1;
    env.autoResume = 1;
    // Deliberately longer than the stored limit, to show that the write cuts the folder and still
    // ends it with a NUL.
    env.lanFolder = std::wstring(300, L'l');
    env.proxy.method = 2;
    env.proxy.use = 1;
    env.proxy.mode = 5;
    env.proxy.port = 3128;
    wcscpy(env.proxy.host, L"proxy.example");
    wcscpy(env.proxy.user, L"user");
    wcscpy(env.proxy.password, L"pass1234");
    ASSERT_EQ(RegistrySettings::WriteFromEnvironment(env), 1);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"Update Mode"), 1u);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"Update Method"), 2u);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"NeedReboot"), 1u);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"Update Proxy Mode"), 5u);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"Update Proxy Port"), 3128u);
    // GetDword hands back 77 when the value is absent, so this proves that the write left the
    // notify mark out; a stored 0 or 1 would show up as such.
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"DoNotNotifyWhenAutoUpdateFinished", 77), 77u);
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(GetValue(HKEY_CURRENT_USER, kUpdateKey, L"LanUpdate Directory", &type, &data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(data.size(), 260u * 2) << "259 characters and the NUL";

    UpdateEnvironment back;
    ASSERT_EQ(RegistrySettings::ReadIntoEnvironment(&back), 1);
    EXPECT_EQ(std::wstring(back.proxy.host), L"proxy.example");
    EXPECT_EQ(std::wstring(back.proxy.password), L"pass1234");
    // The cut is permanent: of the 300 characters written, 259 return.
    EXPECT_EQ(back.lanFolder, std::wstring(259, L'l'));
    EXPECT_EQ(back.autoResume, 1);
}

TEST_F(RegistrySettingsTest, ThePasswordIsStoredProtectedAndAPlainOneIsStillRead) {
    KPROXY_SETTING proxy{};
    proxy.mode = 1;
    wcscpy(proxy.password, L"8chars!!");
    ASSERT_EQ(WriteProxySetting(1, proxy), 1);
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(GetValue(HKEY_CURRENT_USER, kUpdateKey, L"Update Proxy Password", &type, &data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    // 102 bytes are 51 wide characters, which is the 50 a password may have plus the NUL.
    EXPECT_GT(data.size(), 102u) << "the protected form is longer than the old string field";
    std::wstring wide(reinterpret_cast<const wchar_t*>(data.data()), data.size() / 2);
    EXPECT_EQ(wide.find(L"8chars!!"), std::wstring::npos) << "no plain text";
    KUPVANE_SETTING read{};
    ASSERT_EQ(ReadUpvaneSetting(1, &read), 1);
    EXPECT_EQ(std::wstring(read.proxy.password), L"8chars!!");

    // A text value in place of the binary one is taken as the plain password, so settings stored
    // by other programs keep working.
    SetText(HKEY_CURRENT_USER, kUpdateKey, L"Update Proxy Password",
            L"plain-from-another-program-which-is-long-"
            L"enough-to-be-cut-at-fifty-characters");
    ASSERT_EQ(ReadUpvaneSetting(1, &read), 1);
    // The expected text is exactly 50 characters long, the same limit the validating copy applies
    // to passwords.
    EXPECT_EQ(std::wstring(read.proxy.password), L"plain-from-another-program-which-is-long-enough-to");
}

TEST_F(RegistrySettingsTest, RunTimesSignatureCountsAndThePolicyMark) {
    ASSERT_EQ(RegistrySettings::WriteRunTime(L"LastUpdateTime"), 1);
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(GetValue(HKEY_LOCAL_MACHINE, kUpdateKey, L"LastUpdateTime", &type, &data));
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    // A SYSTEMTIME is eight 16-bit fields, hence 16 bytes. Only the year is compared below,
    // because the clock moves on between the write and the check.
    ASSERT_EQ(data.size(), 16u);
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(reinterpret_cast<const SYSTEMTIME*>(data.data())->wYear, now.wYear);

    // The last count 0: no increment, the current count is kept as the last.
    SetDword(HKEY_CURRENT_USER, kUpdateKey, L"CurrentVirusCount", 500);
    EXPECT_EQ(RegistrySettings::SignatureCountStep(1), 0);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"IncrementVirusCount", 77), 77u);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"LastVirusCount"), 500u);
    SetDword(HKEY_CURRENT_USER, kUpdateKey, L"CurrentVirusCount", 530);
    // The step is the current count less the last one, 530 - 500 = 30. As this call leaves the
    // last count at 500, the call with the write flag gets 30 again, and only then does 530 become
    // the new last count.
    EXPECT_EQ(RegistrySettings::SignatureCountStep(0), 30) << "without the write flag nothing is stored";
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"LastVirusCount"), 500u);
    EXPECT_EQ(RegistrySettings::SignatureCountStep(1), 30);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"IncrementVirusCount"), 30u);
    EXPECT_EQ(GetDword(HKEY_CURRENT_USER, kUpdateKey, L"LastVirusCount"), 530u);

    UpdateEnvironment env;
    // With policy at 0 nothing is marked and the result is 0. Otherwise the value name is built
    // from the policy number, so 42 gives ID42.
    EXPECT_EQ(RegistrySettings::WritePolicyMark(env), 0);
    env.policy = 1;
    env.policyNumber = 42;
    EXPECT_EQ(RegistrySettings::WritePolicyMark(env), 1);
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, RegistrySettings::kPolicyKey, L"ID42"), 1u);
}

TEST(ProxyRecord, TheValidatingCopyBoundsEveryField) {
    KPROXY_SETTING from;
    // Every wide character becomes 0x4141 and no field holds a NUL, so a copy that trusted the
    // source's terminators would run past the field. The numbers are then set one by one to values
    // outside their ranges.
    memset(&from, 0x41, sizeof(from));  // no text terminated inside its field
    from.use = 7;
    from.method = 3;
    from.mode = 2;
    from.browserEnable = 2;
    from.authorization = 5;
    from.port = 65536;
    // Left uninitialised on purpose: the copy has to write each field checked below, including the
    // terminators that wcslen needs.
    KPROXY_SETTING to;
    RegistrySettings::ValidatedCopy(from, &to);
    EXPECT_EQ(to.use, 1u);
    EXPECT_EQ(to.method, 0u);
    EXPECT_EQ(to.mode, 1u);
    EXPECT_EQ(to.browserEnable, 1u);
    EXPECT_EQ(to.authorization, 1u);
    EXPECT_EQ(to.port, 65536u);
    EXPECT_EQ(wcslen(to.host), 80u);
    EXPECT_EQ(wcslen(to.user), 50u);
    EXPECT_EQ(wcslen(to.password), 50u);
    // The source's pad bytes are 0x41, so a 0 here shows that padding is cleared and not copied.
    EXPECT_EQ(to.pad, 0);
}

// A plain TEST, so no fixture starts the runner. The tasks must then return 0, which callers can
// tell from the 1 of a completed task.
TEST(SettingsTasks, RecordTasksWithoutARunnerReportNothingRun) {
    KUPVANE_SETTING record{};
    EXPECT_EQ(ReadUpvaneSetting(1, &record), 0);
    EXPECT_EQ(WriteUpvaneSetting(1, record), 0);
    EXPECT_EQ(WriteProxySetting(1, record.proxy), 0);
}

}  // namespace
