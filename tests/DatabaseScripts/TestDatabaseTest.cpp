// The test fixture itself: credentials, a database of its own per instance,
// and a drop that also succeeds while a test left an attachment open.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <ibase.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testdb/TestDatabase.h"

using vorlak::testdb::TestDatabase;

namespace {

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// An attachment the fixture does not know about, as a leaky test leaves it.
isc_db_handle AttachForeign(const TestDatabase& db) {
    std::string dpb(1, char(isc_dpb_version1));
    auto add = [&dpb](char tag, const std::string& v) {
        dpb += tag;
        dpb += char(v.size());
        dpb += v;
    };
    add(isc_dpb_user_name, db.User());
    add(isc_dpb_password, db.Password());
    ISC_STATUS_ARRAY st;
    isc_db_handle h = 0;
    isc_attach_database(st, 0, db.ConnectionString().c_str(), &h, short(dpb.size()), dpb.data());
    EXPECT_FALSE(st[0] == 1 && st[1] != 0) << "foreign attach failed";
    return h;
}

TEST(TestDatabaseTest, EachInstanceIsFreshAndDroppedAfterwards) {
    std::string path;
    {
        TestDatabase a(TestDatabase::Content::Empty, "fixture a");
        TestDatabase b(TestDatabase::Content::Empty, "fixture_b");
        path = a.FilePath();
        EXPECT_NE(a.FilePath(), b.FilePath());
        EXPECT_EQ(a.ConnectionString(), vorlak::testdb::ServerHost() + ":" + a.FilePath());
        EXPECT_NE(a.FilePath().find("-fixturea-"), std::string::npos) << "tag reduced to safe characters: "
                                                                   << a.FilePath();
        EXPECT_TRUE(FileExists(a.FilePath()));
        a.Execute("CREATE TABLE T (A INTEGER)");
        EXPECT_EQ(a.PrepareError("SELECT A FROM T"), "");
        EXPECT_NE(b.PrepareError("SELECT A FROM T"), "") << "b must not see a's table";
        // Character set and dialect of the created database.
        EXPECT_EQ(a.Scalar("SELECT TRIM(RDB$CHARACTER_SET_NAME) FROM RDB$DATABASE"), std::string("WIN1257"));
        EXPECT_EQ(a.Scalar("SELECT MON$SQL_DIALECT FROM MON$DATABASE"), std::string("3"));
    }
    EXPECT_FALSE(FileExists(path)) << path;
}

TEST(TestDatabaseTest, DropCutsAttachmentsLeftOpen) {
    TestDatabase db(TestDatabase::Content::Empty, "leak");
    isc_db_handle leaked = AttachForeign(db);
    db.Execute("CREATE TABLE T (A INTEGER)");  // the fixture's own attachment is open too
    db.Drop();
    EXPECT_FALSE(FileExists(db.FilePath()));
    ISC_STATUS_ARRAY st;
    isc_detach_database(st, &leaked);  // the cut attachment is only released here
}

TEST(TestDatabaseTest, DatabasesOfDeadProcessesAreDropped) {
    // One of our own (this process runs) stays. (Made first: the first
    // database of a process sweeps once by itself.)
    TestDatabase mine(TestDatabase::Content::Empty, "alive");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A database named as the finished process would have named it.
    const std::string path = "/tmp/vorlak-test-orphan-" + std::to_string(child) + "-0-0badf00d.fdb";
    auto c = vorlak::testdb::ServerCredentials();
    std::string dpb(1, char(isc_dpb_version1));
    dpb += char(isc_dpb_user_name);
    dpb += char(c.User.size());
    dpb += c.User;
    dpb += char(isc_dpb_password);
    dpb += char(c.Password.size());
    dpb += c.Password;
    const std::string connection = vorlak::testdb::ServerHost() + ":" + path;
    ISC_STATUS_ARRAY st;
    isc_db_handle h = 0;
    isc_create_database(st, 0, connection.c_str(), &h, short(dpb.size()), dpb.data(), 0);
    ASSERT_FALSE(st[0] == 1 && st[1] != 0);
    isc_detach_database(st, &h);
    ASSERT_TRUE(FileExists(path));
    // The sweep of any test process started meanwhile may drop it first, so
    // what counts is that it is gone afterwards, not who dropped it.
    vorlak::testdb::DropOrphanDatabases();
    EXPECT_FALSE(FileExists(path));
    EXPECT_TRUE(FileExists(mine.FilePath()));
}

TEST(TestDatabaseTest, ServerErrorsCarryTheMessages) {
    TestDatabase db(TestDatabase::Content::Empty, "errors");
    try {
        db.Execute("INSERT INTO NO_SUCH_TABLE VALUES (1)");
        FAIL() << "no error";
    } catch (const vorlak::testdb::DatabaseError& e) {
        EXPECT_NE(std::string(e.what()).find("NO_SUCH_TABLE"), std::string::npos) << e.what();
    }
    EXPECT_THROW(db.Scalar("SELECT 1 FROM RDB$DATABASE WHERE 1 = 0"), vorlak::testdb::DatabaseError);
    EXPECT_THROW(db.RunScriptFile("/nonexistent/script.sql"), vorlak::testdb::DatabaseError);
}

TEST(TestDatabaseTest, CredentialsComeFromTheEnvironmentFirst) {
    const char* oldUser = std::getenv("VORLAK_FB_USER");
    const char* oldPassword = std::getenv("VORLAK_FB_PASSWORD");
    std::string savedUser = oldUser ? oldUser : "", savedPassword = oldPassword ? oldPassword : "";
    setenv("VORLAK_FB_USER", "someone", 1);
    setenv("VORLAK_FB_PASSWORD", "secret", 1);
    auto c = vorlak::testdb::ServerCredentials();
    EXPECT_EQ(c.User, "someone");
    EXPECT_EQ(c.Password, "secret");
    if (oldUser) setenv("VORLAK_FB_USER", savedUser.c_str(), 1); else unsetenv("VORLAK_FB_USER");
    if (oldPassword) setenv("VORLAK_FB_PASSWORD", savedPassword.c_str(), 1); else unsetenv("VORLAK_FB_PASSWORD");
}

}  // namespace
