// Test fixture: a fresh database on the real local Firebird server.
//
// Every database test works on a database of its own: TestDatabase creates
// one with a unique file name under /tmp (a directory the server, which runs
// as user firebird, can write), loads the installation scripts db/*.sql into
// it in name order, and drops it again when it goes out of scope - also when
// the test failed. Attachments the test left open are cut first, so the drop
// never fails because of them.
//
// Credentials: VORLAK_FB_USER / VORLAK_FB_PASSWORD from the environment,
// else SYSDBA with ISC_PASSWORD from /etc/firebird/3.0/SYSDBA.password.
// Server: 127.0.0.1 (port 3050), or VORLAK_FB_HOST when set.
//
// Use from a test (link vorlak_testdb):
//
//   #include "testdb/TestDatabase.h"
//   vorlak::testdb::TestDatabase db;            // schema loaded
//   db.ConnectionString();   // "127.0.0.1:/tmp/vorlak-test-....fdb"
//   db.User(); db.Password();
//   db.Execute("INSERT INTO USERS (ID, FULLNAME) VALUES (1, 'A')");
//   auto rows = db.Query("SELECT ID, FULLNAME FROM USERS");   // text values
//
// or, one database per test suite (gtest), from TestDatabaseSuite.h:
//
//   class MyTest : public vorlak::testdb::DatabaseSuite {};
//   TEST_F(MyTest, X) { Db().ConnectionString(); ... }
//
// The helpers open one attachment of their own (character set WIN1257,
// dialect 3) on first use and keep it until Detach() or the drop. A
// TestDatabase is used from one thread at a time. Test databases are created
// without forced writes (fast DDL; nothing in them must survive a crash).
// Linking this library also tells LeakSanitizer to ignore the client
// library's own process-lifetime allocations.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vorlak::testdb {

struct Credentials {
    std::string User;
    std::string Password;
};

// The server credentials as described above; throws std::runtime_error
// naming both sources when neither gives a password.
Credentials ServerCredentials();

// Host part of every connection string ("127.0.0.1" by default).
std::string ServerHost();

// Drops the test databases left behind by processes that no longer run (a
// crashed or killed test cannot drop its own); gives how many it dropped.
// The first TestDatabase of a process calls it.
int DropOrphanDatabases();

// The installation scripts, full paths, in the order they are run.
std::vector<std::string> SchemaScripts();

// A failed server call: the server's status messages, one per line.
class DatabaseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using Row = std::vector<std::optional<std::string>>;  // nullopt = NULL

class TestDatabase {
public:
    enum class Content { Empty, Schema };

    // Creates the database (and loads the scripts for Content::Schema).
    // tag goes into the file name to tell test databases apart.
    explicit TestDatabase(Content content = Content::Schema, std::string_view tag = "db");
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    // "host:/tmp/vorlak-test-<tag>-<pid>-<n>-<random>.fdb"
    const std::string& ConnectionString() const { return connection_; }
    const std::string& FilePath() const { return path_; }
    const std::string& User() const { return credentials_.User; }
    const std::string& Password() const { return credentials_.Password; }

    // Runs one statement (no parameters) in a transaction of its own and
    // commits it. Throws DatabaseError with the server's messages.
    void Execute(std::string_view sql);
    // Runs a select (or EXECUTE PROCEDURE / ... RETURNING) and gives every
    // row, each value as text (numbers in decimal, timestamps as the
    // server writes them, blobs as their raw bytes); NULL is nullopt.
    std::vector<Row> Query(std::string_view sql);
    // First column of the first row; throws when there is no row.
    std::optional<std::string> Scalar(std::string_view sql);
    // Prepares the statement (with "?" placeholders) and describes its
    // parameters and results, without executing it. Empty when it
    // prepared; otherwise the server's messages.
    std::string PrepareError(std::string_view sql);

    // Runs a script file through isql-fb (stops at the first error).
    void RunScriptFile(const std::string& path);

    // Closes the helpers' attachment (the next helper call opens it again).
    void Detach();
    // Cuts every other attachment to this database (as a lost connection).
    void DisconnectOthers();
    // Drops the database now; the destructor then does nothing.
    void Drop();

private:
    struct Connection;
    Connection& Conn();

    Credentials credentials_;
    std::string path_;
    std::string connection_;
    std::unique_ptr<Connection> conn_;
    bool dropped_ = false;
};

}  // namespace vorlak::testdb
