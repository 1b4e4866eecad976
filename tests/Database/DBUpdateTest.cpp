// The database version check: outcomes against SYS_PROPERTIES on a real
// server, the comparison rules, texts and the stored script list.
#include <gtest/gtest.h>

#include "DBTestSupport.h"
#include "Database/DBUpdate.h"
#include "Foundation/BaseProtocol.h"

namespace vorlak {
namespace {

// The check as the service client wires it: the recorded version is the
// "Database version" date of the service's component, default 0.
void HookVersionQuestion(TDBUpdateDate& u, uint8_t component) {
    // The hook fills the version with DBSettingsReadDate, so a missing row or a NULL value gives
    // 0.
    u.OnCheckVersion = [component](TDateTime& v) { v = DBSettingsReadDate(component, "Database version", 0); };
}

using VersionCheck = dbtest::DatabaseTest;

// CompareDBVersion asks the hook for the recorded value and compares it with the last known
// version by calendar day. It returns 0 for the same day whatever the time of day, -1 when the
// recorded day is later, and 1 when it is earlier, even by only a few hours as in the last case.
TEST_F(VersionCheck, OutcomesAgainstTheRecordedVersion) {
    TDBUpdateDate u;
    u.SetLastKnownDBVersion(42777);  // 2017-02-11, the panic alarm service
    HookVersionQuestion(u, 8);
    struct {
        const char* recorded;  // SQL literal for VAL_DATE
        int expected;
    } cases[] = {
        {"'2017-02-11 18:00:00'", 0},   // same calendar day
        {"'2017-02-11 00:00:00'", 0},
        {"'2017-02-12 00:00:00'", -1},  // database newer
        {"'2017-02-10 21:36:00'", 1},   // database older
    };
    for (auto& c : cases) {
        // Each case overwrites the schema's component-8 version row before comparing.
        Tdb().Execute(std::string("UPDATE SYS_PROPERTIES SET VAL_DATE = ") + c.recorded +
                      " WHERE COMPONENT = 8 AND VAR = 'Database version'");
        EXPECT_EQ(u.CompareDBVersion(), c.expected) << c.recorded;
    }
    // the installation database as delivered matches every service's build
    for (auto [component, date] : {std::pair<uint8_t, double>{9, 45830}, {3, 45241}}) {
        TDBUpdateDate other;
        other.SetLastKnownDBVersion(date);
        HookVersionQuestion(other, component);
        // The delivered database records 45830 for component 9 and 45241 for component 3.
        EXPECT_EQ(other.CompareDBVersion(), 0) << int(component);
    }
}

// Without the hook, the check throws a plain Exception rather than EFatalError. With the hook, a
// NULL date, the zero date and a deleted row all read as 0 and are reported as "CurrentVersion not
// assigned!", again not as a fatal error.
TEST_F(VersionCheck, MissingOrZeroVersionFailsTheAttemptOnly) {
    TDBUpdateDate u;
    u.SetLastKnownDBVersion(42777);
    try {
        u.CompareDBVersion();
        FAIL();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "OnGetVersion event not assigned!");
        EXPECT_EQ(dynamic_cast<const EFatalError*>(&e), nullptr);
    }
    HookVersionQuestion(u, 8);
    for (const char* sql : {"UPDATE SYS_PROPERTIES SET VAL_DATE = NULL WHERE COMPONENT = 8",
                            "UPDATE SYS_PROPERTIES SET VAL_DATE = '1899-12-30' WHERE COMPONENT = 8",
                            "DELETE FROM SYS_PROPERTIES WHERE COMPONENT = 8"}) {
        Tdb().Execute(sql);
        try {
            u.CompareDBVersion();
            FAIL() << sql;
        } catch (const EFatalError&) {
            FAIL() << "a missing version must not stop the service";
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), "CurrentVersion not assigned!") << sql;
        }
    }
    // the check can be repeated (the read query stays prepared)
    Tdb().Execute("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR, VAL_DATE) VALUES (8, 'Database version', '2017-02-11')");
    // Once the row is inserted again, the same object compares equal.
    EXPECT_EQ(u.CompareDBVersion(), 0);
}

// Integer versions compare as -1, 0 or 1. Versions of different kinds give -2, and so do the two
// string versions here.
TEST(VersionCompare, KindsNumbersAndStrings) {
    TDBUpdateDate u;
    TVersion a, b;
    a.Kind = vkInteger;
    b.Kind = vkInteger;
    a.AsInteger = 3;
    b.AsInteger = 3;
    EXPECT_EQ(u.CompareVersions(a, b), 0);
    b.AsInteger = 4;
    EXPECT_EQ(u.CompareVersions(a, b), -1);
    b.AsInteger = 2;
    EXPECT_EQ(u.CompareVersions(a, b), 1);
    b.Kind = vkDate;
    EXPECT_EQ(u.CompareVersions(a, b), -2);
    a.Kind = b.Kind = vkString;
    EXPECT_EQ(u.CompareVersions(a, b), -2);
    // CheckVersion throws on a default TVersion unless Designing is set.
    EXPECT_THROW(u.CheckVersion(TVersion{}), Exception);
    u.Designing = true;
    EXPECT_NO_THROW(u.CheckVersion(TVersion{}));
}

// Outside loading, setting the value already held changes nothing, not even the kind. While
// Loading is set, the same value switches the kind to vkDate.
TEST(VersionCompare, LastKnownVersionSetter) {
    TDBUpdateDate u;
    EXPECT_EQ(TDBUpdateDate::Version(), "1.3.0");
    u.LastKnownVersion.Kind = vkInteger;
    u.SetLastKnownDBVersion(0);  // equal value outside loading: nothing
    EXPECT_EQ(u.LastKnownVersion.Kind, vkInteger);
    u.Loading = true;
    u.SetLastKnownDBVersion(0);
    EXPECT_EQ(u.LastKnownVersion.Kind, vkDate);
    u.Loading = false;
    u.SetLastKnownDBVersion(45830);
    EXPECT_EQ(u.LastKnownDBVersion(), 45830);
}

// SetLanguage reloads all texts only when the language changes. A text edited under English
// survives setting English again, but not a switch away and back. trCustomized keeps the current
// texts and marks them stored.
TEST(Translation, LanguagesAndCustomizedTexts) {
    TTranslation t;
    EXPECT_EQ(t.Language(), trEnglish);
    EXPECT_EQ(t.MsgDBIsCurrent, "Database is up to date!");
    EXPECT_FALSE(t.TextsStored());
    t.SetLanguage(trEstonian);
    EXPECT_EQ(t.MsgDBIsCurrent, "Andmebaas on v\xE4rske!");
    t.SetLanguage(trSpanish);
    EXPECT_EQ(t.ErrUserAbort, "Actualizaci\xF3n abortada!");
    t.SetLanguage(trEnglish);
    EXPECT_EQ(t.ErrUserAbort, "User aborted!");
    t.ErrUserAbort = "changed";
    t.SetLanguage(trEnglish);  // same language: nothing
    EXPECT_EQ(t.ErrUserAbort, "changed");
    t.SetLanguage(trEstonian);
    t.SetLanguage(trEnglish);
    EXPECT_EQ(t.ErrUserAbort, "User aborted!");
    t.SetLanguage(trCustomized);
    EXPECT_EQ(t.ErrUserAbort, "User aborted!");
    EXPECT_TRUE(t.TextsStored());
    EXPECT_EQ(t.ErrCompareVersions, "Incorrect or missing implementation of OnCompareVersions!");
}

TEST(ErrorInfo, FormattedText) {
    TDBUpdateDate u;
    TVersion from, to;
    from.AsDate = 42777;
    to.AsDate = 45830;
    auto info = u.CreateErrorInfo("boom", from, to, "DROP TABLE X", 12);
    // Versions are shown as dates, the parts are separated by CRLF pairs, and the database message
    // comes last.
    EXPECT_EQ(FormatErrorInfo(*info),
              "The update script from version \"2017-02-11\" to version \"2025-06-22\" failed on line 12 while trying "
              "to execute the following SQL: \r\n\r\nDROP TABLE X\r\n\r\nThe error message returned is: boom\r\n\r\n");
    // a customized text with stray format characters is filled safely
    u.Translation.SetLanguage(trCustomized);
    // Placeholders are filled in order with the from version, the to version and the line, whether
    // written %s or %d. %n and %x are left as text, and %% becomes one percent sign.
    u.Translation.ErrFullMessage = "%s %n %x %d %s%%";
    EXPECT_EQ(FormatErrorInfo(*info), "2017-02-11 %n %x 2025-06-22 12%");
}

TEST(StoredScripts, CurrentFormatGoldenBytesAndRoundTrip) {
    TDBUpdateDate u;
    TBufferProtocol empty;
    u.WriteScripts(empty);
    // The current format starts with the marker FFFFFFFF and a 4-byte script count, 0 here.
    EXPECT_EQ(empty.Bytes(), std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 8));

    auto s = std::make_unique<TUpdateScript>();
    s->FromVersion.AsString = "a";
    s->FromVersion.AsInteger = 1;
    s->FromVersion.AsDate = 0.5;
    s->ToVersion.AsDate = 2;
    s->SQL = {"X;"};
    u.UpdateScripts.push_back(std::move(s));
    TBufferProtocol out;
    u.WriteScripts(out);
    // Each script is written as the from version and then the to version. Each version is a
    // length-prefixed string, a 4-byte integer and an 8-byte double. The SQL lines follow, joined
    // with CRLF into one length-prefixed text, so {"X;"} becomes the 4 bytes "X;\r\n".
    const std::string expected = std::string("\xFF\xFF\xFF\xFF\x01\x00\x00\x00", 8) +
                                 std::string("\x01\x00\x00\x00" "a" "\x01\x00\x00\x00", 9) +
                                 std::string("\x00\x00\x00\x00\x00\x00\xE0\x3F", 8) +   // 0.5
                                 std::string("\x00\x00\x00\x00" "\x00\x00\x00\x00", 8) +
                                 std::string("\x00\x00\x00\x00\x00\x00\x00\x40", 8) +   // 2.0
                                 std::string("\x04\x00\x00\x00" "X;\r\n", 8);
    EXPECT_EQ(out.Bytes(), expected);

    TDBUpdateDate back;
    int boxes = 0;
    back.OnMessageBox = [&](const std::string&, const std::string&, int) { ++boxes; };
    TBufferProtocol in(out.Bytes());
    back.ReadScripts(in);
    ASSERT_EQ(back.UpdateScripts.size(), 1u);
    EXPECT_EQ(back.UpdateScripts[0]->FromVersion.AsString, "a");
    EXPECT_EQ(back.UpdateScripts[0]->ToVersion.AsDate, 2);
    EXPECT_EQ(back.UpdateScripts[0]->SQL, (std::vector<std::string>{"X;"}));
    // Reading the current format shows no message box.
    EXPECT_EQ(boxes, 0);
}

// The old format has no marker: a count, then per script the two versions as date texts and the
// SQL, each length-prefixed. Reading it always reports through OnMessageBox with caption
// "DBUpdate", whether conversion succeeds or not, and a failure leaves no scripts.
TEST(StoredScripts, OlderFormatIsReadWithANotice) {
    struct Case {
        std::string bytes;
        std::size_t scripts;
        std::string notice;
    } cases[] = {
        {std::string("\x00\x00\x00\x00", 4), 0, "Stream was in old format but was upgraded successfully!"},
        {std::string("\x01\x00\x00\x00", 4) + std::string("\x0A\x00\x00\x00" "2017-02-11", 14) +
             std::string("\x0A\x00\x00\x00" "2025-06-22", 14) + std::string("\x03\x00\x00\x00" "A;\n", 7),
         1, "Stream was in old format but was upgraded successfully!"},
        {std::string("\x01\x00\x00\x00", 4) + std::string("\x03\x00\x00\x00" "bad", 7),
         0, "Stream is in old format. Converting to new format failed: Error converting \"bad\" to date"},
        {std::string("\x02\x00\x00\x00", 4), 0,
         "Stream is in old format. Converting to new format failed: Attempt to read beyond end of buffer!"},
    };
    for (auto& c : cases) {
        TDBUpdateDate u;
        std::string notice;
        u.OnMessageBox = [&](const std::string& text, const std::string& caption, int) {
            EXPECT_EQ(caption, "DBUpdate");
            notice = text;
        };
        TBufferProtocol in(c.bytes);
        u.ReadScripts(in);
        EXPECT_EQ(u.UpdateScripts.size(), c.scripts);
        EXPECT_EQ(notice, c.notice);
    }
    TDBUpdateDate u;
    TBufferProtocol in(std::string("\x01\x00\x00\x00", 4) + std::string("\x0A\x00\x00\x00" "2017-02-11", 14) +
                       std::string("\x0A\x00\x00\x00" "2025-06-22", 14) + std::string("\x00\x00\x00\x00", 4));
    u.OnMessageBox = [](const std::string&, const std::string&, int) {};
    u.ReadScripts(in);
    ASSERT_EQ(u.UpdateScripts.size(), 1u);
    // The date texts become day numbers in AsDate with kind vkDate, and an empty SQL text still
    // yields a script.
    EXPECT_EQ(u.UpdateScripts[0]->FromVersion.AsDate, 42777);
    EXPECT_EQ(u.UpdateScripts[0]->ToVersion.AsDate, 45830);
    EXPECT_EQ(u.UpdateScripts[0]->FromVersion.Kind, vkDate);
}

TEST(StoredScripts, ServicesStoredValueLoadsSilently) {
    TDBUpdateDate u;
    int boxes = 0;
    u.OnMessageBox = [&](const std::string&, const std::string&, int) { ++boxes; };
    TBufferProtocol in(std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00", 8));
    u.ReadScripts(in);
    EXPECT_TRUE(u.UpdateScripts.empty());
    EXPECT_EQ(boxes, 0);
    // The stored value of a service with no scripts is read to its end without a notice.
    EXPECT_EQ(in.Position(), 8);
}

// A count of 0x7FFFFFFF is refused with an Exception, and no script is added.
TEST(StoredScripts, HugeCountInCurrentFormatIsRefused) {
    TDBUpdateDate u;
    TBufferProtocol in(std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8));
    EXPECT_THROW(u.ReadScripts(in), Exception);
    EXPECT_TRUE(u.UpdateScripts.empty());
}

using UpdateScriptErrors = dbtest::DatabaseTest;

// Statements end with ';', which is dropped from info.SQL, and blank lines still count. So the
// third line is the second CREATE of T1, which fails because the first line already made the
// table.
TEST_F(UpdateScriptErrors, FailingStatementReachesTheScriptErrorEvent) {
    TDBUpdateDate u;
    u.SetDatabase(&Db());
    auto s = std::make_unique<TUpdateScript>();
    s->FromVersion.AsDate = 42777;
    s->ToVersion.AsDate = 42778;
    s->SQL = {"CREATE TABLE T1 (A INTEGER);", "", "CREATE TABLE T1 (A INTEGER);"};
    u.UpdateScripts.push_back(std::move(s));
    std::vector<std::pair<int, int>> progress;
    u.OnScriptProgress = [&](int32_t line, int32_t total) { progress.emplace_back(line, total); };
    std::string formatted;
    u.OnScriptError = [&](TDateErrorInfo& info, TExceptionResolution& r) {
        EXPECT_EQ(info.Component, &u);
        EXPECT_EQ(info.Line, 3);
        EXPECT_EQ(info.SQL, "CREATE TABLE T1 (A INTEGER)");
        EXPECT_EQ(info.FromVersion.AsDate, 42777);
        formatted = FormatErrorInfo(info);
        // The resolution handed to the handler starts as erRaise. Left that way, the database
        // error propagates out of ExecuteScript.
        EXPECT_EQ(r, erRaise);
    };
    EXPECT_THROW(u.ExecuteScript(u.UpdateScripts[0]->SQL), EDatabaseError);
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 3}}));
    EXPECT_NE(formatted.find("failed on line 3"), std::string::npos) << formatted;
    // After the failure, the parser stays paused.
    EXPECT_TRUE(u.Parser().Paused());
}

}  // namespace
}  // namespace vorlak
