// The settings object: task count and cache folder from the settings file, the history of
// cache folders in the registry, the game service's folder as the default.
#include "engine_log.h"
#include "engine_settings.h"
#include "lw_caller.h"
#include "machine_registry.h"
#include "registry.h"
#include "service_test_support.h"
#include "xmlcfg.h"
#include <gtest/gtest.h>

using namespace cattest;
using namespace svctest;

namespace {

// The base fixture supplies the program folder and standIn, which plays the game service and
// journals the calls it receives.
class EngineSettings : public ServiceTest {
protected:
    // Each call overwrites the same setting.xml, so a test can give every settings object its own
    // content. EXPECT is used because ASSERT cannot leave a function that returns a value.
    std::wstring File(const std::wstring& body) {
        const std::wstring path = program.Data(L"setting.xml");
        EXPECT_TRUE(WritePxbfXml(path, L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><setting>" + body + L"</setting>"));
        return path;
    }
    // Attribute of a setting element as the file holds it now.
    std::wstring Saved(const wchar_t* key, const wchar_t* attribute) {
        // Parses the file afresh, so the result shows what was saved and not what the settings
        // object holds in memory. A bad file and a missing element or attribute give different
        // marker texts.
        xmlcfg::PXBFFileInputStream stream;
        xmlcfg::XmlDocument document;
        if (!stream.Open(program.Data(L"setting.xml").c_str()) || !document.Load(stream)) return L"<unreadable>";
        const xmlcfg::XmlNode* setting = document.GetRoot()->FindChild(L"setting");
        const xmlcfg::XmlNode* node = setting ? setting->FindChild(key) : nullptr;
        const wchar_t* value = nullptr;
        return node && node->GetAttributeValue(attribute, &value) ? value : L"<none>";
    }
    std::wstring History() {
        std::wstring value;
        return ReadMachineString(kProductKeyPath, CShelvantSettingD::kHistoryValue, &value) ? value : L"<none>";
    }

};

TEST_F(EngineSettings, TaskCountFollowsTheFileAndRefusesAboveHundred) {
    struct Case {
        unsigned long set;
        unsigned long expected;
    };
    CShelvantSettingD settings;
    // An empty user value falls back to the default attribute, here 5.
    settings.LoadSetting(File(L"<task default=\"5\" user=\"\"/>").c_str());
    EXPECT_EQ(5u, settings.GetTaskCount());
    // The cases build on each other: 101 is refused and leaves the 3 set just before, while 100
    // and 0 are accepted. The final 7 is what the save below writes.
    for (const Case& c : {Case{3, 3}, Case{101, 3}, Case{100, 100}, Case{0, 0}, Case{7, 7}}) {
        settings.SetTaskCount(c.set);
        EXPECT_EQ(c.expected, settings.GetTaskCount()) << c.set;
    }
    settings.SaveSetting();
    EXPECT_EQ(L"7", Saved(L"task", L"user"));
    EXPECT_EQ(L"5", Saved(L"task", L"default"));
    // No file with the .new suffix may be left beside the settings after a save.
    EXPECT_FALSE(FileExists(program.Data(L"setting.xml.new")));

    CShelvantSettingD withoutTask;
    withoutTask.LoadSetting(File(L"<cache default=\"\" user=\"\"/>").c_str());
    withoutTask.SetTaskCount(3);
    // Without a task element there is nothing to hold the value, so the setter has no effect and
    // the built-in 5 stays.
    EXPECT_EQ(5u, withoutTask.GetTaskCount());
}

TEST_F(EngineSettings, HistoryRecordsEachNewFolderOnce) {
    CShelvantSettingD settings;
    settings.LoadSetting(File(L"<cache default=\"C:\\y\" user=\"D:\\x\"/>").c_str());
    settings.SaveSetting();
    // The user folder is recorded ahead of the default one, whatever their order in the element.
    EXPECT_EQ(L"D:\\x;C:\\y", History());
    settings.SetCachePath(L"E:\\z");
    settings.SaveSetting();
    EXPECT_EQ(L"D:\\x;C:\\y;E:\\z", History());
    // Going back to a folder already listed adds no second entry and does not move the old one.
    settings.SetCachePath(L"D:\\x");
    settings.SaveSetting();
    EXPECT_EQ(L"D:\\x;C:\\y;E:\\z", History());
    EXPECT_EQ(L"D:\\x", Saved(L"cache", L"user"));
    // Each save hands the folder to the game service.
    EXPECT_EQ(2u, standIn.JournalLines("setCacheDirectory D:\\x").size());
    EXPECT_EQ(1u, standIn.JournalLines("setCacheDirectory E:\\z").size());
}

TEST_F(EngineSettings, LongHistoryIsReadWholeAndAppendedTo) {
    // 303 characters, longer than a MAX_PATH buffer of 260, so a fixed-size read would lose the
    // end.
    const std::wstring longHistory = L"C:\\" + std::wstring(300, L'h');
    ASSERT_EQ(ERROR_SUCCESS, WriteMachineString(kProductKeyPath, CShelvantSettingD::kHistoryValue, longHistory));
    CShelvantSettingD settings;
    settings.LoadSetting(File(L"<cache default=\"\" user=\"F:\\new\"/>").c_str());
    settings.SaveSetting();
    EXPECT_EQ(longHistory + L";F:\\new", History());
}

TEST_F(EngineSettings, EmptyCacheFolderComesFromTheGameService) {
    // Scripted before LoadSetting, so the answer is ready when the empty folder makes the settings
    // ask the service.
    standIn.Script("cache C:\\GameCache\n");
    CShelvantSettingD settings;
    settings.LoadSetting(File(L"<cache default=\"\" user=\"\"/>").c_str());
    EXPECT_EQ(L"C:\\GameCache", settings.GetCachePath());
    EXPECT_EQ(L"C:\\GameCache", settings.GetDefaultCachePath());
    settings.SaveSetting();
    // The service's folder is saved as the default, not as the user's choice.
    EXPECT_EQ(L"C:\\GameCache", Saved(L"cache", L"default"));
    EXPECT_EQ(L"<none>", History());  // no user folder: nothing recorded
}

// A volatile key would lose the history at restart and refuse the store's apps\<id> keys.
TEST_F(EngineSettings, TheCreatedKeyTakesANonVolatileSubkey) {
    CShelvantSettingD settings;
    settings.LoadSetting(File(L"<cache default=\"\" user=\"D:\\x\"/>").c_str());
    // Removed after loading, so SaveSetting has to create the key itself.
    ASSERT_EQ(ERROR_SUCCESS, wlcom::DeleteKeyTree(HKEY_LOCAL_MACHINE, kProductKeyPath));
    settings.SaveSetting();
    EXPECT_EQ(L"D:\\x", History());
    HKEY sub = nullptr;
    // Windows refuses a non-volatile subkey below a volatile key, so success here shows that the
    // parent was created to last.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Meridax\\Wareloom\\apps\\probe", 0, nullptr,
                                             REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &sub, nullptr));
    RegCloseKey(sub);
}

TEST_F(EngineSettings, WithoutAFileNothingIsWritten) {
    CShelvantSettingD settings;
    settings.LoadSetting(program.Data(L"missing.xml").c_str());
    EXPECT_EQ(5u, settings.GetTaskCount());
    EXPECT_EQ(L"", settings.GetCachePath());
    EXPECT_EQ(L"", settings.GetDefaultCachePath());
    settings.SetCachePath(L"D:\\x");
    // Without a loaded file the save does nothing at all, even after a path was set: no file, no
    // history entry and no call to the service.
    settings.SaveSetting();
    EXPECT_FALSE(FileExists(program.Data(L"missing.xml")));
    EXPECT_EQ(L"<none>", History());
    EXPECT_TRUE(standIn.JournalLines("setCacheDirectory").empty());
}

}  // namespace
