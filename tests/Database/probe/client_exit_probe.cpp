// Exits after using the database through our layer and reports, from an
// exit handler, whether the client library had already been shut down by
// then: a new attachment must be refused with isc_att_shutdown. The handler
// is registered after the library's first call (so it runs before whatever
// the library arranged for the exit itself) and before our layer's first
// call (so it runs after what our layer arranged).
// Exit status 0: shut down; 3: still running; 2: the database was unusable.
#include <ibase.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "Database/DBUtils.h"
#include "Database/FBDatabase.h"
#include "testdb/TestDatabase.h"

namespace {

std::string gConnection;

void CheckShutDown() {
    auto cred = vorlak::testdb::ServerCredentials();
    std::string dpb;
    dpb += char(isc_dpb_version1);
    dpb += char(isc_dpb_user_name);
    dpb += char(cred.User.size());
    dpb += cred.User;
    dpb += char(isc_dpb_password);
    dpb += char(cred.Password.size());
    dpb += cred.Password;
    ISC_STATUS_ARRAY st;
    isc_db_handle db = 0;
    isc_attach_database(st, 0, gConnection.c_str(), &db, short(dpb.size()), dpb.data());
    if (st[0] == 1 && st[1] == isc_att_shutdown) _exit(0);
    if (db) isc_detach_database(st, &db);
    std::fprintf(stderr, "the client library was still running after exit began\n");
    _exit(3);
}

}  // namespace

int main() {
    try {
        auto cred = vorlak::testdb::ServerCredentials();
        gConnection = vorlak::testdb::ServerHost() + ":/tmp/vorlak-exit-probe-" + std::to_string(getpid()) + ".fdb";
        {
            // the library's first call: the file does not exist yet
            ISC_STATUS_ARRAY st;
            isc_db_handle db = 0;
            isc_attach_database(st, 0, gConnection.c_str(), &db, 0, nullptr);
            if (db) isc_detach_database(st, &db);
        }
        std::atexit(CheckShutDown);
        std::lock_guard<vorlak::TDebugCriticalSection> g(vorlak::DBLock);
        vorlak::TDatabase db;
        db.DBName = gConnection;
        db.CreateDatabase({"USER '" + cred.User + "'", "PASSWORD '" + cred.Password + "'"});
        db.DropDatabase();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        _exit(2);
    }
    return 0;
}
