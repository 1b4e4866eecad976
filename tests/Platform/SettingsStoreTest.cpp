/*
 * Checks the settings text format and its file store. WriteSettings and ParseSettings are compared
 * against a sample and its hand-written text, and are shown to reach a fixed point after one
 * round. Parse errors must name the file and line but never show a value's text. TSettingsSection
 * compares names without case. TSettingsStore derives its file name from the key's last part,
 * writes through a temporary file with private modes, shares files through a group only under set
 * rules, and reports unreadable or unparsable files and folders it cannot create as
 * ESettingsError.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Protection.h"
#include "Platform/SettingsStore.h"
#include "TestSupport.h"

namespace vorlak {
namespace {

using test::FileMode;
using test::ReadFile;
using test::TTempDir;
using test::WriteFile;

TSettingsData SampleData() {
    TSettingsData d;
    // The section with the empty name holds values that come before any header, and is written
    // without one.
    d.AddSection("").Values.push_back(TSettingsValue::MakeInt32("Version", 1));
    TSettingsSection& g = d.AddSection("General");
    g.Values.push_back(TSettingsValue::MakeString("Core service address", "127.0.0.1"));
    // Eight bytes with a quote, a backslash, a newline and a byte above 127; the text form shows
    // them as \", \\, \x0a and \xe0.
    g.Values.push_back(TSettingsValue::MakeString("Quote", std::string("a\"b\\c\nd\xe0", 8)));
    g.Values.push_back(TSettingsValue::MakeInt32("Port", -5));
    g.Values.push_back(TSettingsValue::MakeBytes("Key", std::string("\x00\xff\x10", 3)));
    // A section with no values is still kept and written as its header alone.
    d.AddSection("Empty");
    return d;
}

// The text form, written by hand.
const char* kSampleText =
    "# Vorlak settings\n"
    "Version = int32 1\n"
    "\n"
    "[General]\n"
    "Core service address = string \"127.0.0.1\"\n"
    "Quote = string \"a\\\"b\\\\c\\x0ad\\xe0\"\n"
    "Port = int32 -5\n"
    "Key = bytes 00ff10\n"
    "\n"
    "[Empty]\n";

TEST(SettingsText, WritesTheDocumentedForm) { EXPECT_EQ(WriteSettings(SampleData()), kSampleText); }

TEST(SettingsText, ParsesTheDocumentedForm) { EXPECT_EQ(ParseSettings(kSampleText, "f"), SampleData()); }

TEST(SettingsText, ParseWriteParseIsStable) {
    const char* text =
        "  ; comment\r\n"
        "version=INT32   7\n"
        "[Database]\n"
        "  Port number =int32 3050  \n"
        "Password = BYTES AbCd\n"
        "Name = string \"\\x41\\x62\"\n"
        "Empty = string \"\"\n"
        "Nothing = bytes\n"
        "[A\\B]\n"
        "x=int32 -2147483648\n";
    TSettingsData first = ParseSettings(text, "f");
    ASSERT_EQ(first.Sections.size(), 3u);
    // Section and value lookups ignore letter case.
    EXPECT_EQ(first.FindSection("")->Find("VERSION")->Number, 7);
    EXPECT_EQ(first.FindSection("database")->Find("password")->Text, "\xab\xcd");
    EXPECT_EQ(first.FindSection("Database")->Find("Name")->Text, "Ab");
    EXPECT_EQ(first.FindSection("Database")->Find("Nothing")->Text, "");
    EXPECT_EQ(first.FindSection("a\\b")->Find("X")->Number, INT32_MIN);
    std::string written = WriteSettings(first);
    TSettingsData second = ParseSettings(written, "f");
    EXPECT_EQ(first, second);
    // The first parse may change spelling and spacing, but after that text and data round-trip
    // unchanged.
    EXPECT_EQ(WriteSettings(second), written);
}

struct TBadText {
    const char* Text;
    const char* Expected;  // part of the message
};

std::ostream& operator<<(std::ostream& os, const TBadText& c) { return os << c.Expected; }

class SettingsTextErrors : public ::testing::TestWithParam<TBadText> {};

TEST_P(SettingsTextErrors, NameFileLineAndText) {
    try {
        ParseSettings(GetParam().Text, "/etc/vorlak/demo.conf");
        FAIL() << "parsed: " << GetParam().Text;
    } catch (const ESettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().Expected), std::string::npos) << e.what();
        // Every message starts with the file name given to ParseSettings and the line number.
        EXPECT_EQ(std::string(e.what()).rfind("/etc/vorlak/demo.conf, line ", 0), 0u) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsTextErrors,
    ::testing::Values(
        TBadText{"[General]\nPort = int32 12x\n", "line 2: invalid int32 value: \"Port = int32 12x\""},
        TBadText{"Port = int32 2147483648\n", "line 1: int32 value out of range"},
        TBadText{"Port = int32 -\n", "line 1: invalid int32 value"},
        TBadText{"Port = int32\n", "line 1: invalid int32 value"},
        TBadText{"\n\nA = string \"abc\n", "line 3: string value must stand in double quotes"},
        TBadText{"A = string \"a\"b\"\n", "unescaped '\"'"},
        TBadText{"A = string \"a\\q\"\n", "invalid escape"},
        TBadText{"A = string \"a\\x4\"\n", "invalid escape"},
        TBadText{"A = string \"a\\\"\n", "string value ends inside an escape"},
        TBadText{"A = string \"a\tb\"\n", "control character"},
        TBadText{"A = bytes abc\n", "odd number of hexadecimal digits"},
        TBadText{"A = bytes zz\n", "invalid hexadecimal digit"},
        TBadText{"A = float 1.5\n", "unknown value type: \"A = ...\""},
        TBadText{"just text\n", "neither a section nor a value"},
        TBadText{"[General\n", "section header without ']'"},
        TBadText{"[]\n", "invalid section name"},
        TBadText{"[a]\n[A]\n", "line 2: section appears twice"},
        TBadText{"a = int32 1\nA = int32 2\n", "line 2: value appears twice"},
        TBadText{" = int32 1\n", "invalid value name"},
        TBadText{"[\xff\x01\n", "\"[\\xFF\\x01\""},
        // a file saved with lone CRs as line ends is one long comment line:
        // it must not read as a file with nothing in it
        TBadText{"# Vorlak settings\r[General]\rPort = int32 1\r", "line 1: carriage return inside a line"},
        TBadText{"[General]\r\nPort = int32 1\rHost = string \"a\"\r\n", "line 2: carriage return inside a line"}));

// A line that cannot be read may hold a password or a key written by hand:
// the message names the file, the line and the value, never the text.
TEST(SettingsText, ErrorsNeverShowAValuesText) {
    const struct {
        const char* Text;
        const char* Shown;  // what the message shows of the line
    } cases[] = {
        {"[General]\nCore service password = string \"Zq7secret\n", "line 2: string value must stand in double quotes: \"Core service password = string ...\""},
        {"Password = string \"Zq7\\qsecret\"\n", "line 1: invalid escape in string value: \"Password = string ...\""},
        {"Password = string \"Zq7secret\"\nPassword = string \"Zq7secret\"\n", "line 2: value appears twice: \"Password = string ...\""},
        {"Password = strng \"Zq7secret\"\n", "line 1: unknown value type: \"Password = ...\""},
        {"Password = Zq7secret\n", "line 1: unknown value type: \"Password = ...\""},
        {"Key = bytes Zq7secrets\n", "line 1: invalid hexadecimal digit: \"Key = bytes ...\""},
        {"[General]\rPassword = string \"Zq7secret\"\r", "line 1: carriage return inside a line"},
        {"Zq7secret\n", "line 1: line is neither a section nor a value"},
        {" = string \"Zq7secret\"\n", "line 1: invalid value name"},
    };
    for (const auto& c : cases) {
        try {
            ParseSettings(c.Text, "/etc/vorlak/demo.conf");
            ADD_FAILURE() << "parsed: " << c.Text;
        } catch (const ESettingsError& e) {
            std::string what = e.what();
            EXPECT_EQ(what.find("Zq7"), std::string::npos) << what;
            EXPECT_NE(what.find(c.Shown), std::string::npos) << what;
        }
    }
}

TEST(SettingsText, RefusesNamesItCouldNotReadBack) {
    // Each of these names would be read back differently or not at all: empty, with a leading or
    // trailing space, with '=', starting with '[' or '#', or containing a newline.
    for (const char* bad : {"", " lead", "trail ", "a=b", "[x", "#x", "new\nline"}) {
        TSettingsData d;
        d.AddSection("S").Values.push_back(TSettingsValue::MakeInt32(bad, 1));
        EXPECT_THROW(WriteSettings(d), ESettingsError) << bad;
    }
    TSettingsData d;
    // A ']' in a section name would end the header early.
    d.AddSection("a]b");
    EXPECT_THROW(WriteSettings(d), ESettingsError);
}

TEST(SettingsSection, NamesCompareWithoutCaseAndKeepTheirSpelling) {
    TSettingsSection s;
    // Set with a name that differs only in case replaces the value but keeps the first spelling.
    s.Set(TSettingsValue::MakeInt32("Port Number", 1));
    s.Set(TSettingsValue::MakeInt32("PORT NUMBER", 2));
    ASSERT_EQ(s.Values.size(), 1u);
    EXPECT_EQ(s.Values[0].Name, "Port Number");
    EXPECT_EQ(s.Find("port number")->Number, 2);
    EXPECT_TRUE(s.Remove("pOrT nUmBeR"));
    EXPECT_TRUE(s.Values.empty());
}

TEST(SettingsStore, FileNameComesFromTheKeysLastPart) {
    EXPECT_EQ(SettingsFileNameForKey("Software\\Vorlak\\PanicAlarm"), "panicalarm.conf");
    EXPECT_EQ(SettingsFileNameForKey("Software\\VorLak\\1-Wire"), "1-wire.conf");
    EXPECT_EQ(SettingsFileNameForKey("Software\\Vorlak\\Synchronizer"), "synchronizer.conf");
    // Both '\\' and '/' separate the parts, the last part is lower-cased, and a space becomes '_';
    // a key ending in a separator has an empty last part and is refused.
    EXPECT_EQ(SettingsFileNameForKey("a/../x y"), "x_y.conf");
    EXPECT_THROW(SettingsFileNameForKey("Software\\"), ESettingsError);
}

TEST(SettingsStore, ConfigDirFromTheEnvironment) {
    setenv("VORLAK_CONFIG_DIR", "/tmp/some-dir", 1);
    EXPECT_EQ(ConfigDir(), "/tmp/some-dir");
    unsetenv("VORLAK_CONFIG_DIR");
    // Without the variable the folder is /etc/vorlak.
    EXPECT_EQ(ConfigDir(), "/etc/vorlak");
}

TEST(SettingsStore, MissingFileMeansNothingStored) {
    TTempDir dir;
    TSettingsStore store("Software\\Vorlak\\Demo", dir.Path());
    EXPECT_FALSE(store.Read().has_value());
}

TEST(SettingsStore, WritesAtomicallyWithPrivateModes) {
    TTempDir dir;
    std::string sub = dir.File("conf");
    TSettingsStore store("Software\\Vorlak\\Demo", sub);
    store.Write(SampleData());
    // The missing folder is created with 0700 and the file written with 0600.
    EXPECT_EQ(FileMode(sub), 0700u);
    EXPECT_EQ(FileMode(store.FileName()), 0600u);
    EXPECT_EQ(ReadFile(store.FileName()), kSampleText);
    EXPECT_EQ(*store.Read(), SampleData());
    // Nothing but the file is left in the directory.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(sub)) {
        (void)e;
        ++entries;
    }
    // One entry means the temporary file used for the atomic write was renamed into place, not
    // left behind.
    EXPECT_EQ(entries, 1);
}

// Who may read a written file: the service user reads the settings through
// the group of a set-group-ID directory, or the group of the file replaced.
struct TShareCase {
    const char* Name;
    bool SetGroupIdDir;  // the directory has the set-group-ID bit and the other group
    int OldMode;         // mode of the file replaced; 0: none
    bool OldOtherGroup;  // the replaced file has the other group
    mode_t Mode;         // expected mode of the written file
    bool OtherGroup;     // expected: it has the other group
};

std::ostream& operator<<(std::ostream& os, const TShareCase& c) { return os << c.Name; }

class SettingsStoreSharing : public ::testing::TestWithParam<TShareCase> {};

TEST_P(SettingsStoreSharing, ModeAndGroupOfTheWrittenFile) {
    if (geteuid() != 0) GTEST_SKIP() << "giving files another group needs root";
    const TShareCase& c = GetParam();
    // Any group other than root's (gid 0) would do; the test only compares against it.
    const gid_t other = 20;  // any group but root's
    TTempDir dir;
    if (c.SetGroupIdDir) {
        // uid_t(-1) leaves the owner unchanged.
        ASSERT_EQ(chown(dir.Path().c_str(), uid_t(-1), other), 0);
        ASSERT_EQ(chmod(dir.Path().c_str(), 02750), 0);
    }
    TSettingsStore store("Software\\Vorlak\\Demo", dir.Path());
    if (c.OldMode) {
        WriteFile(store.FileName(), "# old\n");
        ASSERT_EQ(chown(store.FileName().c_str(), uid_t(-1), c.OldOtherGroup ? other : 0), 0);
        ASSERT_EQ(chmod(store.FileName().c_str(), mode_t(c.OldMode)), 0);
    }
    store.Write(SampleData());
    struct stat st {};
    ASSERT_EQ(stat(store.FileName().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.Mode);
    EXPECT_EQ(st.st_gid == other, c.OtherGroup);
    EXPECT_EQ(*store.Read(), SampleData());
    // The machine key made in the same directory follows the same rule for a new file.
    ProtectData("x", dir.Path());
    // The key is a new file in every row: 0640 in a set-group-ID folder, otherwise 0600.
    EXPECT_EQ(FileMode(MachineKeyFileName(dir.Path())), c.SetGroupIdDir ? 0640u : 0600u);
}

// A replaced 0666 file with the other group comes out 0640 with that group. A 0644 file with
// root's group comes out 0600. A set-group-ID folder makes even a replaced 0600 file 0640.
INSTANTIATE_TEST_SUITE_P(
    Table, SettingsStoreSharing,
    ::testing::Values(TShareCase{"NewFileInAPlainDirectory", false, 0, false, 0600, false},
                      TShareCase{"NewFileInASharedDirectory", true, 0, false, 0640, true},
                      TShareCase{"ReplacedSharedFileKeepsItsGroup", false, 0640, true, 0640, true},
                      TShareCase{"ReplacedPrivateFileStaysPrivate", false, 0600, false, 0600, false},
                      TShareCase{"ReplacedFileNeverGetsMoreThanGroupRead", false, 0666, true, 0640, true},
                      TShareCase{"HandWrittenFileBecomesPrivate", false, 0644, false, 0600, false},
                      TShareCase{"FileInASharedDirectoryIsSharedWithItsGroup", true, 0600, true, 0640, true}));

TEST(SettingsStore, UnparsableFileIsAnErrorNamingIt) {
    TTempDir dir;
    TSettingsStore store("Software\\Vorlak\\Demo", dir.Path());
    WriteFile(store.FileName(), "[General]\nCore service port = int32 forty\n");
    try {
        store.Read();
        FAIL();
    } catch (const ESettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(store.FileName() + ", line 2"), std::string::npos) << e.what();
    }
}

TEST(SettingsStore, UnreadableFileIsAnError) {
    TTempDir dir;
    TSettingsStore store("Software\\Vorlak\\Demo", dir.Path());
    // A folder at the file's path makes reading fail instead of counting as "nothing stored".
    std::filesystem::create_directory(store.FileName());  // a directory where the file should be
    EXPECT_THROW(store.Read(), ESettingsError);
}

TEST(SettingsStore, FailedWriteLeavesTheOldFile) {
    TTempDir dir;
    TSettingsStore store("Software\\Vorlak\\Demo", dir.Path());
    store.Write(SampleData());
    TSettingsData bad = SampleData();
    // The name "a=b" cannot be written, so Write throws before replacing the file.
    bad.AddSection("General").Values.push_back(TSettingsValue::MakeInt32("a=b", 1));
    EXPECT_THROW(store.Write(bad), ESettingsError);
    EXPECT_EQ(ReadFile(store.FileName()), kSampleText);
}

TEST(SettingsStore, DirectoryThatCannotBeCreatedIsAnError) {
    TTempDir dir;
    WriteFile(dir.File("file"), "x");
    // A folder below a regular file cannot be created.
    TSettingsStore store("Software\\Vorlak\\Demo", dir.File("file") + "/sub");
    EXPECT_THROW(store.Write(SampleData()), ESettingsError);
}

}  // namespace
}  // namespace vorlak
