// The floors of the database benchmarks call the Firebird client library
// straight: an attachment to the test database with the same parameters our
// layer uses, and an exit that names the failed call with the server's text.
#pragma once

#include <ibase.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace vorlak::bench
