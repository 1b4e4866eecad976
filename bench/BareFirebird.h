// The floors of the database benchmarks call the Firebird client library
// straight: an attachment to the test database with the same parameters our
// layer uses, and an exit that names the failed call with the server's text.
#pragma once

#include <ibase.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Database/DBUtils.h"
#include "testdb/TestDatabase.h"

namespace vorlak::bench {

[[noreturn]] inline void Die(const char* what, const ISC_STATUS* st) {
    char buf[512];
    const ISC_STATUS* p = st;
    std::fprintf(stderr, "%s failed:", what);
    while (fb_interpret(buf, sizeof buf, &p) > 0) std::fprintf(stderr, " %s", buf);
    std::fprintf(stderr, "\n");
    std::exit(1);
}

// Attaches to the test database as its user, character set WIN1257; exits on failure.
inline void AttachBare(const testdb::TestDatabase& tdb, ISC_STATUS* st, isc_db_handle* db) {
    std::vector<char> dpb = {isc_dpb_version1};
    auto put = [&](char item, const std::string& v) {
        dpb.push_back(item);
        dpb.push_back(static_cast<char>(v.size()));
        dpb.insert(dpb.end(), v.begin(), v.end());
    };
    put(isc_dpb_user_name, tdb.User());
    put(isc_dpb_password, tdb.Password());
    put(isc_dpb_lc_ctype, "WIN1257");
    if (isc_attach_database(st, 0, tdb.ConnectionString().c_str(), db, short(dpb.size()), dpb.data()))
        Die("attach", st);
}

// Opens our layer's database on the test database with the same parameters
// and makes it the default database.
inline void OpenOurs(TDatabase& db, const testdb::TestDatabase& tdb) {
    db.DBName = tdb.ConnectionString();
    db.ConnectParams = {"user_name=" + tdb.User(), "password=" + tdb.Password(), "lc_ctype=WIN1257"};
    std::lock_guard<TDebugCriticalSection> g(DBLock);
    db.Open();
    SetDefaultDatabase(&db);
}

}  // namespace vorlak::bench
