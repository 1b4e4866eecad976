#include <gtest/gtest.h>

#include "MenuTestSupport.h"
#include "Platform/Protection.h"

#include <sys/wait.h>
#include <unistd.h>

namespace vorlak {
namespace {

using namespace test;

class ServiceSetupTest : public ::testing::Test {
protected:
    std::unique_ptr<TTestSetup> Load() {
        auto s = std::make_unique<TTestSetup>(dir.Path());
        s->Init();
        s->LoadSettings();
        return s;
    }
    std::string File() const { return dir.File("test.conf"); }
    TTempDir dir;
};

TEST_F(ServiceSetupTest, DefaultsWhenNothingIsStored) {
    auto s = Load();
    EXPECT_EQ(s->CoreAddress, "127.0.0.1");
    EXPECT_EQ(s->CorePort, 4701);
    EXPECT_EQ(s->CorePassword, "");
    EXPECT_EQ(s->DBServerAddress, "127.0.0.1");
    EXPECT_EQ(s->DBPort, 3050);
    EXPECT_EQ(s->DBName, "vorlak_serv");
    EXPECT_EQ(s->DBUserName, "SYSDBA");
    EXPECT_EQ(s->DBPassword, "plumtreen");
    EXPECT_FALSE(std::filesystem::exists(File()));  // nothing is created by loading
    EXPECT_FALSE(std::filesystem::exists(MachineKeyFileName(dir.Path())));
}

TEST_F(ServiceSetupTest, CurrentSetupFollowsTheObject) {
    {
        auto s = Load();
        EXPECT_EQ(CurrentSetup, s.get());
    }
    EXPECT_EQ(CurrentSetup, nullptr);
}

TEST_F(ServiceSetupTest, StoredValuesAreLoadedWithoutRegardToCase) {
    WriteFile(File(),
              "Version = int32 1\n"
              "[general]\n"
              "core service ADDRESS = string \"10.0.0.5\"\n"
              "Core service port = int32 4800\n"
              "[Database]\n"
              "Port number = int32 3051\n"
              "Username = string \"admin\"\n");
    auto s = Load();
    EXPECT_EQ(s->CoreAddress, "10.0.0.5");
    EXPECT_EQ(s->CorePort, 4800);
    EXPECT_EQ(s->DBPort, 3051);
    EXPECT_EQ(s->DBUserName, "admin");
    EXPECT_EQ(s->DBName, "vorlak_serv");  // not stored: the default
}

// The one-time migration: stored text before, values after.
struct TMigrationCase {
    const char* Name;
    const char* Before;
    const char* After;  // the whole file after LoadSettings
};

std::ostream& operator<<(std::ostream& os, const TMigrationCase& c) { return os << c.Name; }

class Migration : public ::testing::TestWithParam<TMigrationCase> {};

TEST_P(Migration, RenamesOnceAndMarksTheVersion) {
    TTempDir dir;
    WriteFile(dir.File("test.conf"), GetParam().Before);
    TTestSetup s(dir.Path());
    s.Init();
    s.LoadSettings();
    EXPECT_EQ(ReadFile(dir.File("test.conf")), GetParam().After) << GetParam().Name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Migration,
    ::testing::Values(
        TMigrationCase{"old names",
                       "[General]\nCore service server = string \"10.0.0.1\"\n"
                       "[Database]\nServer = string \"db\"\nPort = int32 3051\nAlias = string \"other\"\n",
                       "# Vorlak settings\nVersion = int32 1\n\n"
                       "[General]\nCore service address = string \"10.0.0.1\"\n\n"
                       "[Database]\nServer address = string \"db\"\nPort number = int32 3051\n"
                       "Database name = string \"other\"\n"},
        TMigrationCase{"old and new name: the old stays",
                       "[Database]\nPort = int32 1\nPort number = int32 2\n",
                       "# Vorlak settings\nVersion = int32 1\n\n[Database]\nPort = int32 1\nPort number = int32 2\n"},
        TMigrationCase{"version present: nothing renamed",
                       "Version = int32 1\n[Database]\nPort = int32 1\n",
                       "Version = int32 1\n[Database]\nPort = int32 1\n"},
        TMigrationCase{"no old names: still marked", "[General]\nCore service port = int32 4701\n",
                       "# Vorlak settings\nVersion = int32 1\n\n[General]\nCore service port = int32 4701\n"},
        TMigrationCase{"an empty byte value is not renamed", "[Database]\nAlias = bytes\n",
                       "# Vorlak settings\nVersion = int32 1\n\n[Database]\nAlias = bytes \n"},
        TMigrationCase{"empty string is renamed", "[Database]\nAlias = string \"\"\n",
                       "# Vorlak settings\nVersion = int32 1\n\n[Database]\nDatabase name = string \"\"\n"}));

TEST_F(ServiceSetupTest, MigratedValuesAreLoaded) {
    WriteFile(File(), "[General]\nCore service server = string \"10.0.0.1\"\n[Database]\nPort = int32 3099\n");
    auto s = Load();
    EXPECT_EQ(s->CoreAddress, "10.0.0.1");
    EXPECT_EQ(s->DBPort, 3099);
}

TEST_F(ServiceSetupTest, MigrationWritesOnceAtomically) {
    WriteFile(File(), "[Database]\nPort = int32 3099\n");
    struct stat before {};
    stat(File().c_str(), &before);
    Load();
    struct stat after {};
    stat(File().c_str(), &after);
    EXPECT_NE(before.st_ino, after.st_ino);  // replaced by rename, not rewritten in place
    EXPECT_EQ(FileMode(File()), 0600u);
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(dir.Path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

struct TBadValue {
    const char* Text;
    const char* Expected;
};

std::ostream& operator<<(std::ostream& os, const TBadValue& c) { return os << c.Expected; }

class BadStoredValue : public ::testing::TestWithParam<TBadValue> {};

TEST_P(BadStoredValue, LoadingFailsNamingTheValue) {
    TTempDir dir;
    WriteFile(dir.File("test.conf"), std::string("Version = int32 1\n") + GetParam().Text);
    TTestSetup s(dir.Path());
    s.Init();
    try {
        s.LoadSettings();
        FAIL() << GetParam().Text;
    } catch (const ESettingsError& e) {
        EXPECT_EQ(std::string(e.what()), dir.File("test.conf") + ": " + GetParam().Expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadStoredValue,
    ::testing::Values(
        TBadValue{"[General]\nCore service port = int32 70000\n",
                  "value \"Core service port\" in [General]: 70000 is outside 1..65535"},
        TBadValue{"[Database]\nPort number = int32 0\n", "value \"Port number\" in [Database]: 0 is outside 1..65535"},
        TBadValue{"[Database]\nPort number = int32 -3050\n",
                  "value \"Port number\" in [Database]: -3050 is outside 1..65535"},
        TBadValue{"[Database]\nPort number = string \"3050\"\n",
                  "value \"Port number\" in [Database]: an int32 value is expected"},
        TBadValue{"[General]\nCore service address = int32 1\n",
                  "value \"Core service address\" in [General]: a string value is expected"},
        TBadValue{"[Database]\nPassword = int32 1\n",
                  "value \"Password\" in [Database]: a protected or string value is expected"},
        TBadValue{"[Database]\nPassword = bytes 00112233\n",
                  "value \"Password\" in [Database]: the protected value has an unknown form"}));

TEST_F(ServiceSetupTest, ListIndexOutsideTheListIsAnError) {
    WriteFile(File(), "Version = int32 1\n[Other]\nClients mode = int32 2\n");
    TTestSetup s(dir.Path(), true);
    s.Init();
    try {
        s.LoadSettings();
        FAIL();
    } catch (const ESettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("value \"Clients mode\" in [Other]: list index 2 is outside 0..1"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(ServiceSetupTest, UnparsableStoreStopsTheProgram) {
    WriteFile(File(), "[General\n");
    TTestSetup s(dir.Path());
    s.Init();
    EXPECT_THROW(s.LoadSettings(), ESettingsError);
    EXPECT_EQ(ReadFile(File()), "[General\n");  // never overwritten
}

TEST_F(ServiceSetupTest, PlainPasswordIsReadAndProtectedAtTheNextSave) {
    WriteFile(File(), "Version = int32 1\n[Database]\nPassword = string \"legacy\"\n");
    auto s = Load();
    EXPECT_EQ(s->DBPassword, "legacy");
    s->Menu->Save();
    std::string text = ReadFile(File());
    EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
    TSettingsData data = ParseSettings(text, "f");
    const TSettingsValue* v = data.FindSection("Database")->Find("Password");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->Type, TSettingsType::Bytes);
    EXPECT_EQ(UnprotectData(v->Text, dir.Path()), "legacy");
    EXPECT_EQ(FileMode(MachineKeyFileName(dir.Path())), 0600u);
    EXPECT_EQ(Load()->DBPassword, "legacy");
}

TEST_F(ServiceSetupTest, UnwritableStoreSkipsTheMigrationButLoads) {
    WriteFile(File(), "[Database]\nPort number = int32 3099\n");
    if (geteuid() != 0) {
        chmod(dir.Path().c_str(), 0500);
        auto s = Load();
        chmod(dir.Path().c_str(), 0700);
        EXPECT_EQ(s->DBPort, 3099);
    } else {
        // Root may write everywhere: the loading runs in a child as an
        // unprivileged user, for whom the directory is readable but not writable.
        chmod(dir.Path().c_str(), 0755);
        chmod(File().c_str(), 0644);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const uid_t nobody = 65534;
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(10);
            try {
                _exit(Load()->DBPort == 3099 ? 0 : 11);
            } catch (...) {
                _exit(12);
            }
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no unprivileged user, 11: wrong port, 12: loading failed";
    }
    EXPECT_EQ(ReadFile(File()), "[Database]\nPort number = int32 3099\n");
}

}  // namespace
}  // namespace vorlak
