/*
 * Loads, migrates and saves the settings of TTestSetup in a temporary directory. Each test writes
 * test.conf by hand, calls Init and then LoadSettings, and inspects the fields, Menu->Problems,
 * ServiceSettingsError or the rewritten file. The settings text is lines of the form "name = type
 * value" under [section] headers, read back with ParseSettings. The cases cover defaults,
 * case-insensitive names, the one-time rename of old names, wrong types that stop loading,
 * out-of-range or unreadable values that load but block the service, and passwords protected by a
 * machine key file in the same directory.
 */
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
    // Every test here calls Init before LoadSettings. The returned object is CurrentSetup for as
    // long as it lives.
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
    // Loading alone writes neither the store nor a machine key, so a first start in an empty
    // directory leaves it empty.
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
    // Section and value names differ from the defined ones only in letter case. The Version line
    // keeps the migration from touching the file.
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

// Each case compares the whole file text, so the header comment, the inserted Version line and the
// blank lines between sections are all part of the expected result.
TEST_P(Migration, RenamesOnceAndMarksTheVersion) {
    TTempDir dir;
    WriteFile(dir.File("test.conf"), GetParam().Before);
    TTestSetup s(dir.Path());
    s.Init();
    s.LoadSettings();
    EXPECT_EQ(ReadFile(dir.File("test.conf")), GetParam().After) << GetParam().Name;
}

// A rename is skipped when the new name already exists or when the value is an empty bytes value,
// but an empty string is still renamed. Every unmarked file gets the Version line even if nothing
// was renamed, and a marked file is left exactly as it was.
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

// The migrated file must replace the old one through a rename (a new inode), have mode 0600, and
// leave no temporary file behind.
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
    // Only test.conf remains: no temporary file, and no machine key either, since no password was
    // saved.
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
    // Passing extra as true creates the Other category, so Clients mode and Debug mode exist and
    // can be stored with the wrong type.
    TTestSetup s(dir.Path(), true);
    s.Init();
    try {
        s.LoadSettings();
        FAIL() << GetParam().Text;
    } catch (const ESettingsError& e) {
        // The message is the file path, ": ", and then the value, its section and the type
        // expected. A wrong type aborts the whole load.
        EXPECT_EQ(std::string(e.what()), dir.File("test.conf") + ": " + GetParam().Expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadStoredValue,
    ::testing::Values(
        TBadValue{"[Database]\nPort number = string \"3050\"\n",
                  "value \"Port number\" in [Database]: an int32 value is expected"},
        TBadValue{"[General]\nCore service address = int32 1\n",
                  "value \"Core service address\" in [General]: a string value is expected"},
        TBadValue{"[Database]\nPassword = int32 1\n",
                  "value \"Password\" in [Database]: a protected or string value is expected"},
        TBadValue{"[Other]\nClients mode = string \"1\"\n",
                  "value \"Clients mode\" in [Other]: an int32 value is expected"},
        TBadValue{"[Other]\nDebug mode = bytes 01\n", "value \"Debug mode\" in [Other]: an int32 value is expected"}));

// Values the program cannot use but the administrator must be able to mend:
// loading goes on, the setting is marked, the service is refused with a text
// naming the file, the setting and the value.
struct TUnusableValue {
    const char* Text;
    TLoadState State;
    const char* Problem;  // after "<file>: "
};

std::ostream& operator<<(std::ostream& os, const TUnusableValue& c) { return os << c.Problem; }

class UnusableStoredValue : public ::testing::TestWithParam<TUnusableValue> {};

TEST_P(UnusableStoredValue, LoadsMarkedAndTheServiceIsRefused) {
    TTempDir dir;
    const std::string stored = std::string("Version = int32 1\n") + GetParam().Text;
    WriteFile(dir.File("test.conf"), stored);
    TTestSetup s(dir.Path(), true);
    s.Init();
    // Range errors and unreadable protected values do not throw. Each one becomes a single entry
    // in Problems and a marked setting.
    ASSERT_NO_THROW(s.LoadSettings());
    const std::string problem = dir.File("test.conf") + ": " + GetParam().Problem;
    EXPECT_EQ(s.Menu->Problems(), std::vector<std::string>{problem});
    int marked = 0;
    // Walks every setting of every category through the linked lists; exactly one of them must be
    // marked.
    for (TCMenuCategory* c = s.Menu->FirstCategory; c; c = c->NextCategory)
        for (TCMenuSetting* m = c->FirstSetting; m; m = m->NextSetting)
            if (m->LoadState != TLoadState::Ok) {
                ++marked;
                EXPECT_EQ(m->LoadState, GetParam().State);
            }
    EXPECT_EQ(marked, 1);
    // The service's start is refused with the problem and what to do.
    ASSERT_TRUE(s.Service.ServiceCheck);
    std::string error = s.Service.ServiceCheck();
    EXPECT_NE(error.find(problem), std::string::npos) << error;
    EXPECT_NE(error.find("start the program without parameters"), std::string::npos) << error;
    if (GetParam().State == TLoadState::Invalid) {
        // Saving refuses the value until it is corrected; the file stays as it was.
        EXPECT_THROW(s.Menu->Save(), ESettingsError);
        EXPECT_EQ(ReadFile(dir.File("test.conf")), stored);
    } else {
        EXPECT_NE(error.find("machine key"), std::string::npos) << error;
        // An unreadable password loads as an empty string, never as its stored bytes.
        EXPECT_EQ(s.DBPassword, "");
        // A save keeps the stored form of a password nobody typed again.
        s.Menu->Save();
        // Compares the raw Text of the stored bytes value before and after, so the save must write
        // back the unreadable password unchanged, neither blanked nor protected again.
        std::string before = ParseSettings(stored, "f").FindSection("Database")->Find("Password")->Text;
        TSettingsData after = ParseSettings(ReadFile(dir.File("test.conf")), "f");
        EXPECT_EQ(after.FindSection("Database")->Find("Password")->Text, before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableStoredValue,
    ::testing::Values(
        TUnusableValue{"[General]\nCore service port = int32 70000\n", TLoadState::Invalid,
                       "value \"Core service port\" in [General]: 70000 is outside 1..65535"},
        TUnusableValue{"[Database]\nPort number = int32 0\n", TLoadState::Invalid,
                       "value \"Port number\" in [Database]: 0 is outside 1..65535"},
        TUnusableValue{"[Database]\nPort number = int32 -5\n", TLoadState::Invalid,
                       "value \"Port number\" in [Database]: -5 is outside 1..65535"},
        TUnusableValue{"[Database]\nPassword = bytes 00112233\n", TLoadState::Unreadable,
                       "value \"Password\" in [Database]: the protected value has an unknown form"}));

// 70000 is kept in DBPort, not clamped, so it can be shown and mended, while ServiceSettingsError
// reports it.
TEST_F(ServiceSetupTest, OutOfRangeValueIsKeptUntilCorrected) {
    WriteFile(File(), "Version = int32 1\n[Database]\nPort number = int32 70000\n");
    auto s = Load();
    EXPECT_EQ(s->DBPort, 70000);  // shown as stored
    EXPECT_FALSE(s->ServiceSettingsError().empty());
    // Restoring the defaults mends it; then saving works.
    s->Menu->RestoreDefaults();
    EXPECT_EQ(s->DBPort, 3050);
    EXPECT_TRUE(s->Menu->Problems().empty());
    EXPECT_EQ(s->ServiceSettingsError(), "");
    s->Menu->Save();
    // A fresh load of the saved file confirms that the default was written back.
    EXPECT_EQ(Load()->DBPort, 3050);
}

// A lost or replaced machine key: the passwords it protected cannot be read.
TEST_F(ServiceSetupTest, PasswordsOfALostMachineKeyAreEnteredAgain) {
    WriteFile(File(), "Version = int32 1\n");
    {
        auto s = Load();
        s->CorePassword = "core-secret";
        s->DBPassword = "db-secret";
        s->Menu->Save();
    }
    const std::string key = MachineKeyFileName(dir.Path());
    // Both cases start from the file saved above: first the key file is deleted, then a different
    // key is created. Each must yield empty passwords and two problems.
    for (const char* how : {"missing", "replaced"}) {
        SCOPED_TRACE(how);
        std::filesystem::remove(key);
        if (std::string(how) == "replaced") ProtectData("x", dir.Path());  // a new key of 32 other bytes
        auto s = Load();
        EXPECT_EQ(s->CorePassword, "");
        EXPECT_EQ(s->DBPassword, "");
        EXPECT_EQ(s->Menu->Problems().size(), 2u);
        std::string error = s->ServiceSettingsError();
        EXPECT_NE(error.find("value \"Core service password\" in [General]"), std::string::npos) << error;
        EXPECT_NE(error.find("value \"Password\" in [Database]"), std::string::npos) << error;
        EXPECT_NE(error.find("enter the passwords again"), std::string::npos) << error;
        EXPECT_NE(error.find(key), std::string::npos) << error;
        // The error names both settings and the key file path, and must not contain the text of
        // either password.
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
    // Typed again and saved: readable with the key now in place.
    {
        auto s = Load();
        // The first category's last setting is the core password, as the reload below shows. Only
        // it is typed again, so the database password stays unreadable.
        s->Menu->FirstCategory->LastSetting->SetText("core-new");
        s->Menu->Save();
    }
    auto s = Load();
    EXPECT_EQ(s->CorePassword, "core-new");
    EXPECT_EQ(s->DBPassword, "");  // not typed again: still unreadable
    EXPECT_EQ(s->Menu->Problems().size(), 1u);
}

TEST_F(ServiceSetupTest, ListIndexOutsideTheListIsKept) {
    // Indexes 2 and 5 lie past the two-entry list and -1 before it. None of them counts as a
    // problem, and Save writes the number back unchanged.
    for (int index : {2, 5, -1}) {
        WriteFile(File(), "Version = int32 1\n[Other]\nClients mode = int32 " + std::to_string(index) + "\n");
        TTestSetup s(dir.Path(), true);
        s.Init();
        ASSERT_NO_THROW(s.LoadSettings()) << index;
        EXPECT_EQ(s.ClientsMode, index);
        EXPECT_TRUE(s.Menu->Problems().empty());
        EXPECT_EQ(s.ServiceSettingsError(), "");
        s.Menu->Save();  // written back as it was
        EXPECT_EQ(ParseSettings(ReadFile(File()), "f").FindSection("Other")->Find("Clients mode")->Number, index);
    }
}

TEST_F(ServiceSetupTest, UnparsableStoreStopsTheProgram) {
    // The missing ']' makes the store unparsable, so LoadSettings throws and the file is not
    // rewritten.
    WriteFile(File(), "[General\n");
    TTestSetup s(dir.Path());
    s.Init();
    EXPECT_THROW(s.LoadSettings(), ESettingsError);
    EXPECT_EQ(ReadFile(File()), "[General\n");  // never overwritten
}

TEST_F(ServiceSetupTest, PlainPasswordIsReadAndProtectedAtTheNextSave) {
    // A password stored as a plain string is accepted. The next Save stores it as a protected
    // bytes value that UnprotectData can read with the directory's machine key, and that key is
    // created with mode 0600.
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

// A read-only directory makes the migration's write fail. Loading must still succeed from the
// unmigrated file, which is then checked to be unchanged.
TEST_F(ServiceSetupTest, UnwritableStoreSkipsTheMigrationButLoads) {
    WriteFile(File(), "[Database]\nPort number = int32 3099\n");
    if (geteuid() != 0) {
        // The mode is restored to 0700 right after loading, before any assertion can end the test
        // with the directory still read-only.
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
            // The uid and gid 65534 serve as the unprivileged account. Exit codes 10..12 tell the
            // parent which step failed, as its message spells out.
            const uid_t nobody = 65534;
            // setgid must come before setuid, because once the uid is dropped the process can no
            // longer change its group.
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(10);
            try {
                // _exit ends the child without running destructors or atexit handlers, so the
                // TTempDir and the test framework's state are torn down only in the parent.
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
    // Whichever branch ran, the unmigrated text must remain, with no Version line added.
    EXPECT_EQ(ReadFile(File()), "[Database]\nPort number = int32 3099\n");
}

}  // namespace
}  // namespace vorlak
