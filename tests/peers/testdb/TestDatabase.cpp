/*
 * Creates, fills, queries and drops a private Firebird database for one test, through the Firebird
 * C client and an isql-fb child process. The constructor sweeps orphaned databases once per
 * process, creates a uniquely named file under /tmp, then loads the schema scripts with isql-fb on
 * its own attachment. Execute, Query, Scalar and PrepareError share one attachment, opened lazily
 * by Conn(); each call runs in a short transaction of its own. Statement and Transaction are
 * scoped wrappers that free their server handles on every exit path. Drop cuts other attachments,
 * retries the drop, and removes any file the server left behind.
 */
#include "testdb/TestDatabase.h"
#include "testdb/ServerStatus.h"

#include "Database/FBClient.h"

#include <ibase.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

// The process environment, which RunScriptFile copies for isql-fb.
extern char** environ;

#ifndef VORLAK_DB_SCRIPTS_DIR
#error "VORLAK_DB_SCRIPTS_DIR must name the db/ folder"
#endif

namespace vorlak::testdb {

// fb_interpret writes one message per call and moves p along the status vector, so the loop stops
// once it returns 0. An empty result becomes a fixed text, so an error message is never blank.
std::string StatusText(const ISC_STATUS* status) {
    std::string text;
    char line[1024];
    const ISC_STATUS* p = status;
    while (fb_interpret(line, sizeof line, &p) > 0) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    return text.empty() ? std::string("unknown database error") : text;
}

// A status vector whose first word is 1 and whose second is nonzero holds an error; any other
// content passes.
void Check(const ISC_STATUS* status, std::string_view what) {
    if (status[0] == 1 && status[1] != 0)
        throw DatabaseError(std::string(what) + ":\n" + StatusText(status));
}

namespace {

// kCharset is used as the attachment character set, as the new database's default and for isql-fb,
// so text reaches the server in one encoding everywhere. kDialect goes to every DSQL call.
constexpr const char* kPasswordFile = "/etc/firebird/3.0/SYSDBA.password";
constexpr const char* kCharset = "WIN1257";
constexpr unsigned short kDialect = 3;

// Value of NAME=value or NAME="value" in the server's password file.
std::string ReadAssignment(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, name.size() + 1, name + "=") != 0) continue;
        std::string value = line.substr(name.size() + 1);
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// Database parameter block with user, password and the connection's
// character set; the creation flags when creating.
std::string MakeDpb(const Credentials& c, bool create) {
    std::string dpb(1, char(isc_dpb_version1));
    auto add = [&dpb](char tag, std::string_view value) {
        dpb += tag;
        dpb += char(value.size());
        dpb.append(value);
    };
    auto addInt = [&dpb](char tag, uint32_t v) {
        dpb += tag;
        dpb += char(4);
        for (int i = 0; i < 4; ++i) dpb += char((v >> (8 * i)) & 0xFF);
    };
    if (c.User.size() > 255 || c.Password.size() > 255)
        throw std::runtime_error("database user or password longer than 255 bytes");
    add(isc_dpb_user_name, c.User);
    add(isc_dpb_password, c.Password);
    add(isc_dpb_lc_ctype, kCharset);
    addInt(isc_dpb_connect_timeout, 10);
    if (create) {
        addInt(isc_dpb_page_size, 8192);
        add(isc_dpb_set_db_charset, kCharset);
        addInt(isc_dpb_sql_dialect, kDialect);
        // A test database needs no durability: without forced writes the
        // scripts' many DDL commits are not each flushed to disk.
        addInt(isc_dpb_force_write, 0);
    }
    return dpb;
}

// Keeps only letters, digits and underscores. The tag then holds no dash, which the orphan sweep
// relies on when it splits file names into six fields. "my-test.x" gives "mytestx"; a tag with
// nothing left gives "db".
std::string SanitizedTag(std::string_view tag) {
    std::string out;
    for (char ch : tag)
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_')
            out += ch;
    if (out.size() > 40) out.resize(40);
    return out.empty() ? std::string("db") : out;
}

// The pid names the owner for the orphan sweep, and the counter separates databases of one
// process. The random part makes a clash with a leftover file from an earlier process with the
// same pid unlikely. The tag is at most 40 characters, so the name fits the buffer.
std::string UniquePath(std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    char buf[256];
    std::snprintf(buf, sizeof buf, "/tmp/vorlak-test-%s-%d-%u-%08x.fdb", SanitizedTag(tag).c_str(),
                  int(getpid()), counter.fetch_add(1), unsigned(rd()));
    return buf;
}

// Double-aligned storage for an XSQLDA with room for n variables.
std::vector<double> AllocSqlda(short n) {
    size_t bytes = XSQLDA_LENGTH(n < 1 ? 1 : n);
    return std::vector<double>((bytes + sizeof(double) - 1) / sizeof(double) + 1, 0.0);
}

}  // namespace

// An environment password wins; the user then defaults to SYSDBA. A user set without a password is
// ignored and the password file is read.
Credentials ServerCredentials() {
    Credentials c;
    const char* user = std::getenv("VORLAK_FB_USER");
    const char* password = std::getenv("VORLAK_FB_PASSWORD");
    if (password != nullptr && *password != '\0') {
        c.User = (user != nullptr && *user != '\0') ? user : "SYSDBA";
        c.Password = password;
        return c;
    }
    c.User = "SYSDBA";
    c.Password = ReadAssignment(kPasswordFile, "ISC_PASSWORD");
    if (c.Password.empty())
        throw std::runtime_error(
            "no Firebird credentials: set VORLAK_FB_USER / VORLAK_FB_PASSWORD "
            "(scripts/firebird.sh prints them) or make ISC_PASSWORD in " +
            std::string(kPasswordFile) + " readable");
    return c;
}

std::string ServerHost() {
    const char* host = std::getenv("VORLAK_FB_HOST");
    return (host != nullptr && *host != '\0') ? host : "127.0.0.1";
}

// Only regular .sql files are taken. Sorting full paths of one directory orders them by file name.
// A listing error is checked only after the loop, since the error_code form does not throw.
std::vector<std::string> SchemaScripts() {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(VORLAK_DB_SCRIPTS_DIR, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".sql")
            files.push_back(entry.path().string());
    if (ec) throw std::runtime_error("cannot list " + std::string(VORLAK_DB_SCRIPTS_DIR) + ": " + ec.message());
    std::sort(files.begin(), files.end());
    if (files.empty()) throw std::runtime_error("no scripts in " + std::string(VORLAK_DB_SCRIPTS_DIR));
    return files;
}

// Owns one attachment handle and detaches it on destruction; a handle of 0 means there is nothing
// to detach.
struct TestDatabase::Connection {
    isc_db_handle db = 0;
    ~Connection() {
        if (db != 0) {
            ISC_STATUS_ARRAY st;
            isc_detach_database(st, &db);
        }
    }
};

// Names carry the creating process id:
// /tmp/vorlak-test-<tag>-<pid>-<n>-<random>.fdb.
int DropOrphanDatabases() {
    const Credentials credentials = ServerCredentials();
    int dropped = 0;
    // One sweep at a time across the test processes of this checkout: two
    // sweeps attached to the same orphan would each see the other's
    // attachment, both drops would fail and the orphan would stay.
    int lockFd = ::open("/tmp/vorlak-test-sweep.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd >= 0) {
        while (::flock(lockFd, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    // Closing the descriptor releases the lock on every exit, including exceptions thrown by the
    // attach calls.
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) ::close(fd);
        }
    } unlock{lockFd};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("vorlak-test-", 0) != 0 || entry.path().extension() != ".fdb") continue;
        // fields: vorlak, test, tag, pid, n, random.fdb
        std::vector<std::string> fields;
        size_t start = 0, dash;
        // Splits on '-'. For vorlak-test-db-1234-0-1a2b3c4d.fdb this gives six fields, with field
        // 3 being "1234". Names with any other count are skipped.
        while ((dash = name.find('-', start)) != std::string::npos) {
            fields.push_back(name.substr(start, dash - start));
            start = dash + 1;
        }
        fields.push_back(name.substr(start));
        if (fields.size() != 6) continue;
        char* end = nullptr;
        long pid = std::strtol(fields[3].c_str(), &end, 10);
        // The pid field must be wholly decimal and positive.
        if (end == fields[3].c_str() || *end != '\0' || pid <= 0) continue;
        // Signal 0 only probes. Only ESRCH proves the process is gone; EPERM means it exists under
        // another user, so its file is left alone.
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to judge)
        std::string connection = ServerHost() + ":" + entry.path().string();
        std::string dpb = MakeDpb(credentials, false);
        // A sweep of another checkout on this machine may be attached to the
        // same orphan for a moment (the drop then fails for both): try again a
        // few times after a short, varied pause.
        static thread_local std::minstd_rand jitter(std::random_device{}());
        for (int attempt = 0; attempt < 5; ++attempt) {
            // Pauses between 50 and about 150 ms, so competing sweeps fall out of step.
            if (attempt > 0) usleep(useconds_t(50000 + jitter() % 100000));
            ISC_STATUS_ARRAY st;
            isc_db_handle db = 0;
            isc_attach_database(st, 0, connection.c_str(), &db, short(dpb.size()), dpb.data());
            // A failed attach ends the attempts for this file.
            if (st[0] == 1 && st[1] != 0) break;  // gone, being dropped, or no database at all
            isc_drop_database(st, &db);
            // A refused drop leaves the attachment open, so it is detached before the next try.
            if (st[0] == 1 && st[1] != 0) {
                isc_detach_database(st, &db);
                continue;
            }
            ++dropped;
            break;
        }
    }
    return dropped;
}

TestDatabase::TestDatabase(Content content, std::string_view tag)
    : credentials_(ServerCredentials()), path_(UniquePath(tag)) {
    // call_once runs the sweep once per process, before the first create.
    static std::once_flag orphans;
    std::call_once(orphans, [] { DropOrphanDatabases(); });
    connection_ = ServerHost() + ":" + path_;
    std::string dpb = MakeDpb(credentials_, true);
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_create_database(st, 0, connection_.c_str(), &db, short(dpb.size()), dpb.data(), 0);
    // Called before Check, so it is reached whether or not the create succeeded.
    ShutdownFBClientAtExit();
    Check(st, "cannot create test database " + connection_);
    conn_ = std::make_unique<Connection>();
    conn_->db = db;
    if (content == Content::Schema) {
        try {
            // Any failure while loading the scripts drops the new database before rethrowing, so a
            // failed constructor leaves no file behind.
            Detach();  // isql-fb works on its own attachment
            for (const auto& script : SchemaScripts()) RunScriptFile(script);
        } catch (...) {
            Drop();
            throw;
        }
    }
}

// A destructor must not throw, so a failed drop is only reported on stderr.
TestDatabase::~TestDatabase() {
    try {
        Drop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "warning: test database %s not dropped: %s\n", connection_.c_str(), e.what());
    }
}

// Attaches on first use. conn_ is set only after Check passes; on failure the temporary Connection
// detaches any partial handle.
TestDatabase::Connection& TestDatabase::Conn() {
    if (dropped_) throw std::logic_error("test database already dropped");
    if (!conn_) {
        auto c = std::make_unique<Connection>();
        std::string dpb = MakeDpb(credentials_, false);
        ISC_STATUS_ARRAY st;
        isc_attach_database(st, 0, connection_.c_str(), &c->db, short(dpb.size()), dpb.data());
        Check(st, "cannot attach " + connection_);
        conn_ = std::move(c);
    }
    return *conn_;
}

void TestDatabase::Detach() { conn_.reset(); }

// The error text is taken from st before the rollback, and the rollback reports into st2, so the
// statement's own messages reach the exception.
void TestDatabase::Execute(std::string_view sql) {
    Connection& c = Conn();
    ISC_STATUS_ARRAY st;
    isc_tr_handle tr = 0;
    isc_start_transaction(st, &tr, 1, &c.db, 0, nullptr);
    Check(st, "start transaction");
    isc_dsql_execute_immediate(st, &c.db, &tr, static_cast<unsigned short>(sql.size()), sql.data(), kDialect,
                               nullptr);
    if (st[0] == 1 && st[1] != 0) {
        std::string text = StatusText(st);
        ISC_STATUS_ARRAY st2;
        isc_rollback_transaction(st2, &tr);
        throw DatabaseError(std::string(sql) + ":\n" + text);
    }
    isc_commit_transaction(st, &tr);
    Check(st, "commit");
}

namespace {

// Borrows the attachment and transaction handles, which must outlive it. The statement handle is
// dropped with DSQL_drop when it goes out of scope.
class Statement {
public:
    Statement(isc_db_handle* db, isc_tr_handle* tr) : db_(db), tr_(tr) {}
    ~Statement() {
        if (stmt_ != 0) {
            ISC_STATUS_ARRAY st;
            isc_dsql_free_statement(st, &stmt_, DSQL_drop);
        }
    }
    // Prepares and describes both sides; false with the messages on error.
    bool Prepare(std::string_view sql, std::string& error) {
        ISC_STATUS_ARRAY st;
        isc_dsql_allocate_statement(st, db_, &stmt_);
        if (Failed(st, error)) return false;
        // The output description starts with room for one column. When the server reports more
        // (sqld > sqln), it is reallocated and described again. The input side follows the same
        // pattern.
        out_ = AllocSqlda(1);
        Out()->version = SQLDA_VERSION1;
        Out()->sqln = 1;
        if (sql.size() > 65535) {
            error = "statement too long";
            return false;
        }
        isc_dsql_prepare(st, tr_, &stmt_, static_cast<unsigned short>(sql.size()), sql.data(), kDialect, Out());
        if (Failed(st, error)) return false;
        if (Out()->sqld > Out()->sqln) {
            short n = Out()->sqld;
            out_ = AllocSqlda(n);
            Out()->version = SQLDA_VERSION1;
            Out()->sqln = n;
            isc_dsql_describe(st, &stmt_, kDialect, Out());
            if (Failed(st, error)) return false;
        }
        in_ = AllocSqlda(1);
        In()->version = SQLDA_VERSION1;
        In()->sqln = 1;
        isc_dsql_describe_bind(st, &stmt_, kDialect, In());
        if (Failed(st, error)) return false;
        if (In()->sqld > In()->sqln) {
            short n = In()->sqld;
            in_ = AllocSqlda(n);
            In()->version = SQLDA_VERSION1;
            In()->sqln = n;
            isc_dsql_describe_bind(st, &stmt_, kDialect, In());
            if (Failed(st, error)) return false;
        }
        return true;
    }

    // Executes (without parameters) and collects every row as text.
    std::vector<Row> Rows(const std::string& sqlForErrors) {
        if (In()->sqld != 0) throw DatabaseError(sqlForErrors + ":\nthe query helper takes no parameters");
        XSQLDA* out = Out();
        const int n = out->sqld;
        std::vector<std::vector<char>> buffers(n);
        std::vector<short> nulls(n, 0);
        std::vector<bool> isBlob(n, false);
        for (int i = 0; i < n; ++i) {
            XSQLVAR& v = out->sqlvar[i];
            if ((v.sqltype & ~1) == SQL_BLOB) {
                isBlob[i] = true;
                buffers[i].assign(sizeof(ISC_QUAD), 0);
            } else {
                v.sqltype = SQL_VARYING | 1;
                v.sqllen = 8190;
                v.sqlscale = 0;
                v.sqlsubtype = 0;
                buffers[i].assign(8192 + 2, 0);
            }
            v.sqltype |= 1;
            v.sqldata = buffers[i].data();
            v.sqlind = &nulls[i];
        }
        ISC_STATUS_ARRAY st;
        // EXECUTE PROCEDURE and ... RETURNING give their one row at once.
        static const char info[] = {isc_info_sql_stmt_type};
        char res[16];
        isc_dsql_sql_info(st, &stmt_, sizeof info, info, sizeof res, res);
        Throw(st, sqlForErrors);
        // The info reply is a tag byte, a two-byte length, then the value, little-endian as
        // isc_vax_integer reads it. An unexpected reply gives type 0 and takes the non-select
        // path.
        int type = (res[0] == isc_info_sql_stmt_type) ? int(isc_vax_integer(res + 3, short(isc_vax_integer(res + 1, 2)))) : 0;
        std::vector<Row> rows;
        // A select opens a cursor and fetches until status 100, the end of the cursor.
        if (type == isc_info_sql_stmt_select || type == isc_info_sql_stmt_select_for_upd) {
            isc_dsql_execute(st, tr_, &stmt_, kDialect, nullptr);
            Throw(st, sqlForErrors);
            while (true) {
                ISC_STATUS rc = isc_dsql_fetch(st, &stmt_, kDialect, out);
                if (rc == 100) break;
                Throw(st, sqlForErrors);
                rows.push_back(RowText(buffers, nulls, isBlob, sqlForErrors));
            }
        } else {
            // Other statements return at most one row through execute2. A statement without output
            // columns, such as plain DML, yields no row.
            isc_dsql_execute2(st, tr_, &stmt_, kDialect, nullptr, n > 0 ? out : nullptr);
            Throw(st, sqlForErrors);
            if (n > 0) rows.push_back(RowText(buffers, nulls, isBlob, sqlForErrors));
        }
        return rows;
    }

private:
    XSQLDA* Out() { return reinterpret_cast<XSQLDA*>(out_.data()); }
    XSQLDA* In() { return reinterpret_cast<XSQLDA*>(in_.data()); }
    static bool Failed(const ISC_STATUS* st, std::string& error) {
        if (st[0] == 1 && st[1] != 0) {
            error = StatusText(st);
            return true;
        }
        return false;
    }
    static void Throw(const ISC_STATUS* st, const std::string& sql) {
        if (st[0] == 1 && st[1] != 0) throw DatabaseError(sql + ":\n" + StatusText(st));
    }

    // A negative indicator means NULL. A VARYING value begins with its two-byte length, which is
    // clamped to the buffer.
    Row RowText(std::vector<std::vector<char>>& buffers, std::vector<short>& nulls, const std::vector<bool>& isBlob,
                const std::string& sql) {
        Row row;
        for (size_t i = 0; i < buffers.size(); ++i) {
            if (nulls[i] < 0) {
                row.emplace_back(std::nullopt);
            } else if (isBlob[i]) {
                row.emplace_back(ReadBlob(reinterpret_cast<ISC_QUAD*>(buffers[i].data()), sql));
            } else {
                unsigned short len;
                std::memcpy(&len, buffers[i].data(), 2);
                if (len > buffers[i].size() - 2) len = static_cast<unsigned short>(buffers[i].size() - 2);
                row.emplace_back(std::string(buffers[i].data() + 2, len));
            }
        }
        return row;
    }

    // Reads segments of up to 16384 bytes. isc_segment signals a segment larger than the buffer;
    // the part received still counts as data. isc_segstr_eof ends the loop.
    std::string ReadBlob(ISC_QUAD* id, const std::string& sql) {
        ISC_STATUS_ARRAY st;
        isc_blob_handle blob = 0;
        isc_open_blob2(st, db_, tr_, &blob, id, 0, nullptr);
        Throw(st, sql);
        std::string data;
        char segment[16384];
        while (true) {
            unsigned short got = 0;
            ISC_STATUS rc = isc_get_segment(st, &blob, &got, sizeof segment, segment);
            if (rc == isc_segstr_eof) break;
            // The status text is saved before the blob is closed, so closing cannot overwrite the
            // message that is thrown.
            if (rc != 0 && rc != isc_segment) {
                std::string text = StatusText(st);
                ISC_STATUS_ARRAY st2;
                isc_close_blob(st2, &blob);
                throw DatabaseError(sql + ":\n" + text);
            }
            data.append(segment, got);
        }
        isc_close_blob(st, &blob);
        return data;
    }

    isc_db_handle* db_;
    isc_tr_handle* tr_;
    isc_stmt_handle stmt_ = 0;
    std::vector<double> out_;
    std::vector<double> in_;
};

// A transaction that rolls back unless committed.
class Transaction {
public:
    explicit Transaction(isc_db_handle* db) {
        ISC_STATUS_ARRAY st;
        isc_start_transaction(st, &tr_, 1, db, 0, nullptr);
        Check(st, "start transaction");
    }
    ~Transaction() {
        if (tr_ != 0) {
            ISC_STATUS_ARRAY st;
            isc_rollback_transaction(st, &tr_);
        }
    }
    void Commit() {
        ISC_STATUS_ARRAY st;
        isc_commit_transaction(st, &tr_);
        Check(st, "commit");
    }
    isc_tr_handle* Handle() { return &tr_; }

private:
    isc_tr_handle tr_ = 0;
};

}  // namespace

// The inner scope frees the statement while its transaction is still open, and before the commit.
// Blob contents have already been read inside the transaction. An exception leaves Transaction to
// roll back.
std::vector<Row> TestDatabase::Query(std::string_view sql) {
    Connection& c = Conn();
    Transaction tr(&c.db);
    std::vector<Row> rows;
    {
        Statement stmt(&c.db, tr.Handle());
        std::string error;
        if (!stmt.Prepare(sql, error)) throw DatabaseError(std::string(sql) + ":\n" + error);
        rows = stmt.Rows(std::string(sql));
    }
    tr.Commit();
    return rows;
}

// A NULL value gives nullopt; only a missing row or column throws.
std::optional<std::string> TestDatabase::Scalar(std::string_view sql) {
    auto rows = Query(sql);
    if (rows.empty() || rows[0].empty()) throw DatabaseError(std::string(sql) + ":\nno row");
    return rows[0][0];
}

// Nothing is executed. The prepare result is ignored because error stays empty on success, and the
// transaction rolls back when tr goes out of scope.
std::string TestDatabase::PrepareError(std::string_view sql) {
    Connection& c = Conn();
    Transaction tr(&c.db);
    Statement stmt(&c.db, tr.Handle());
    std::string error;
    stmt.Prepare(sql, error);
    return error;
}

void TestDatabase::RunScriptFile(const std::string& path) {
    // The password goes to isql-fb through its environment, never on its
    // command line (which every local user can read).
    std::vector<std::string> envStrings;
    // Existing ISC_USER and ISC_PASSWORD entries are removed, so isql-fb sees only this fixture's
    // credentials.
    for (char** e = environ; *e != nullptr; ++e)
        if (std::strncmp(*e, "ISC_USER=", 9) != 0 && std::strncmp(*e, "ISC_PASSWORD=", 13) != 0)
            envStrings.emplace_back(*e);
    envStrings.push_back("ISC_USER=" + credentials_.User);
    envStrings.push_back("ISC_PASSWORD=" + credentials_.Password);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);

    // -b makes isql-fb stop at the first failing statement, and -ch sets the same character set as
    // the helpers' attachment.
    std::vector<std::string> args = {"isql-fb", "-q", "-b", "-ch", kCharset, "-i", path, connection_};
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);

    char outName[] = "/tmp/vorlak-isql-XXXXXX";
    // The file is unlinked at once; it then lives only through the descriptor the child inherits
    // as stdout and stderr.
    int outFd = mkstemp(outName);
    if (outFd < 0) throw std::runtime_error(std::string("cannot create a temporary file: ") + std::strerror(errno));
    unlink(outName);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so isql-fb can never wait for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outFd, 2);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "isql-fb", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        close(outFd);
        throw std::runtime_error(std::string("cannot run isql-fb: ") + std::strerror(rc));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::string output;
    // The child's writes moved the shared file offset, so reading starts again from 0. Reading
    // stops once 64 KiB are collected; the last read can add up to 4095 bytes more.
    lseek(outFd, 0, SEEK_SET);
    char buf[4096];
    ssize_t got;
    while ((got = read(outFd, buf, sizeof buf)) > 0 && output.size() < 65536) output.append(buf, size_t(got));
    close(outFd);
    // A script counts as failed on a signal, a nonzero exit, or "Statement failed" anywhere in its
    // output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || output.find("Statement failed") != std::string::npos)
        throw DatabaseError("script " + path + " failed on " + connection_ + ":\n" + output);
}

void TestDatabase::DisconnectOthers() {
    // Deleting rows of MON$ATTACHMENTS ends those attachments on the server. The helper attachment
    // running the statement is excluded by CURRENT_CONNECTION.
    Execute("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION");
}

namespace {
// On success the handle is set to 0, so a Connection holding it will not try to detach a dropped
// database. On failure it stays attached.
bool DropOn(isc_db_handle& db, ISC_STATUS* st) {
    isc_drop_database(st, &db);
    if (st[0] == 1 && st[1] != 0) return false;
    db = 0;  // dropped: the handle is gone
    return true;
}
}  // namespace

void TestDatabase::Drop() {
    if (dropped_) return;
    // Attachments a test left open keep the database in use, so they are cut
    // first. A cut attachment may take a moment to go: a drop refused
    // meanwhile (or a helper attachment that was cut itself) is tried again
    // on a fresh attachment after a pause.
    ISC_STATUS_ARRAY st;
    std::string error;
    bool done = false;
    // Up to 40 attempts 100 ms apart, about four seconds in all. Each retry resets conn_ so Conn()
    // attaches afresh, and error keeps only the last attempt's message.
    for (int attempt = 0; attempt < 40 && !done; ++attempt) {
        if (attempt > 0) {
            conn_.reset();
            usleep(100 * 1000);
        }
        try {
            DisconnectOthers();
            done = DropOn(Conn().db, st);
            if (!done) error = StatusText(st);
        } catch (const DatabaseError& e) {
            error = e.what();
        }
    }
    // After a successful drop the handle is already 0, so this reset detaches nothing.
    conn_.reset();
    if (!done) throw DatabaseError("cannot drop " + connection_ + ":\n" + error);
    // While a cut attachment is still being torn down, the server can answer
    // a drop with success and yet leave the file behind, its header cleared
    // (no attachment can open it again). Such a file is made a fresh
    // database in its place and dropped once more.
    std::error_code ec;
    for (int attempt = 0; attempt < 40 && std::filesystem::exists(path_, ec); ++attempt) {
        usleep(100 * 1000);
        std::string dpb = MakeDpb(credentials_, true);
        // Adds the overwrite clumplet: tag, length 1, value 1. This lets the create replace the
        // leftover file.
        dpb += char(isc_dpb_overwrite);
        dpb += char(1);
        dpb += char(1);
        isc_db_handle db = 0;
        isc_create_database(st, 0, connection_.c_str(), &db, short(dpb.size()), dpb.data(), 0);
        if (st[0] == 1 && st[1] != 0) continue;
        // A refused drop detaches the new attachment, so the next round can try again.
        if (!DropOn(db, st)) isc_detach_database(st, &db);
    }
    if (std::filesystem::exists(path_, ec))
        throw DatabaseError("dropped " + connection_ + ", but its file stayed");
    // Set only once the file is gone. When Drop throws, the destructor tries the whole drop again.
    dropped_ = true;
}

}  // namespace vorlak::testdb

// The Firebird client library keeps process-wide state (its authentication
// plugin's big numbers, iconv converters) until exit; LeakSanitizer reports
// it as leaked in every test program that talks to the server. Those
// reports are the client library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer reads this hook at startup. Each line suppresses leak reports whose stack
    // passes through the named library or function.
    return "leak:libfbclient.so\n"
           "leak:libtommath.so\n"
           "leak:__gconv_open\n"
           "leak:__gconv_lookup_cache\n";
}
