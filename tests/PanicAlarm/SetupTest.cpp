/*
 * Drives TSetup over a panicalarm.conf in a temporary directory named by VORLAK_CONFIG_DIR: each
 * test stores text, builds a setup with Init then LoadSettings, and checks the loaded values, the
 * error the service would get, and the menu layout.
 */
#include "PanicAlarm/SetupWindow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vorlak {
namespace {

class PanicAlarmSetup : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vorlak-pasetupXXXXXX";
        dir_ = mkdtemp(tmpl);
        // The last argument 1 overwrites any value set outside the test, so only this directory is
        // read.
        setenv("VORLAK_CONFIG_DIR", dir_.c_str(), 1);
        service_.Name = "VorMon";
    }
    void TearDown() override {
        unsetenv("VORLAK_CONFIG_DIR");
        std::filesystem::remove_all(dir_);
    }
    void Store(const std::string& text) {
        std::ofstream(dir_ + "/panicalarm.conf") << text;
        // The file is closed at the end of the statement above, then left readable and writable by
        // its owner only.
        std::filesystem::permissions(dir_ + "/panicalarm.conf", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::unique_ptr<TSetup> Load() {
        auto setup = std::make_unique<TSetup>(service_, "Vorlak Panic Alarm service settings");
        setup->Init();
        setup->LoadSettings();
        return setup;
    }
    std::string dir_;
    TServiceHostConfig service_;
};

// No file is stored in the directory, so every value here is a built-in default.
TEST_F(PanicAlarmSetup, DefaultsWhenNothingIsStored) {
    auto setup = Load();
    EXPECT_EQ(setup->ClientsMode, 0);
    EXPECT_FALSE(setup->IsDynamic());
    EXPECT_FALSE(setup->DebugMode);
    EXPECT_EQ(setup->ClientsPort, 4704);
    EXPECT_EQ(setup->CorePort, 4701);
    EXPECT_EQ(setup->DBName, "vorlak_serv");
}

TEST_F(PanicAlarmSetup, StoredOtherValuesAreRead) {
    Store("Version = int32 1\n[Other]\nDebug mode = int32 1\nClients port = int32 5000\nClients mode = int32 1\n");
    auto setup = Load();
    EXPECT_TRUE(setup->IsDynamic());
    EXPECT_TRUE(setup->DebugMode);
    EXPECT_EQ(setup->ClientsPort, 5000);
}

TEST_F(PanicAlarmSetup, AnyNonZeroClientsModeIsDynamic) {
    // ClientsMode keeps the stored number as it is, even 5 or -1, and IsDynamic is just mode != 0;
    // none of them is a settings error.
    for (int mode : {0, 1, 2, 5, -1}) {
        Store("Version = int32 1\n[Other]\nClients mode = int32 " + std::to_string(mode) + "\n");
        auto setup = Load();
        EXPECT_EQ(setup->ClientsMode, mode);
        EXPECT_EQ(setup->IsDynamic(), mode != 0) << mode;
        EXPECT_EQ(setup->ServiceSettingsError(), "") << mode;
    }
}

TEST_F(PanicAlarmSetup, OutOfRangePortLoadsButTheServiceIsRefused) {
    // 70000, 0 and -5 all load without failing; the refusal shows only in ServiceSettingsError,
    // which names the file, setting, section and value.
    for (const char* value : {"70000", "0", "-5"}) {
        Store(std::string("Version = int32 1\n[Other]\nClients port = int32 ") + value + "\n");
        auto setup = Load();
        std::string error = setup->ServiceSettingsError();
        EXPECT_NE(error.find(dir_ + "/panicalarm.conf: value \"Clients port\" in [Other]: " + value +
                             " is outside 1..65535"),
                  std::string::npos)
            << error;
        // The same text reaches the TServiceHostConfig passed to the constructor, through its
        // ServiceCheck.
        EXPECT_EQ(setup->ServiceSettingsError(), service_.ServiceCheck());
    }
}

TEST_F(PanicAlarmSetup, MenuHasOtherAsThirdCategory) {
    auto setup = Load();
    std::vector<std::string> categories;
    for (TCMenuCategory* c = setup->Menu->FirstCategory; c; c = c->NextCategory) categories.push_back(c->Caption);
    EXPECT_EQ(categories, (std::vector<std::string>{"General", "Database", "Other"}));
    std::vector<std::string> other;
    // Settings of the last category are followed until the first button or the end of the chain.
    for (TCMenuBaseItem* i = setup->Menu->LastCategory->FirstSetting; i && i != setup->Menu->FirstButton; i = i->Next)
        other.push_back(i->Caption);
    EXPECT_EQ(other, (std::vector<std::string>{"Debug mode", "Clients port", "Clients mode"}));
    // the buttons stay below the last category
    EXPECT_GT(setup->Menu->FirstButton->Row(), setup->Menu->LastCategory->LastSetting->Row());
    std::string key;
    setup->GetRegistryKey(key);
    EXPECT_EQ(key, "Software\\Vorlak\\PanicAlarm");
    // The setup holds the host config it was given, not a copy.
    EXPECT_EQ(&setup->GetService(), &service_);
}

}  // namespace
}  // namespace vorlak
