// Points the database settings of a service's setup (a TCustomSetup) at the
// test database: server, port, database file, user and password.
#pragma once

#include <string>

#include "testdb/TestDatabase.h"

namespace vorlak::testutil {

template <class Setup>
void UseTestDatabase(Setup& setup, const testdb::TestDatabase& db) {
    const std::string& conn = db.ConnectionString();  // host:path
    size_t colon = conn.find(':');
    setup.DBServerAddress = conn.substr(0, colon);
    setup.DBPort = 3050;
    setup.DBName = conn.substr(colon + 1);
    setup.DBUserName = db.User();
    setup.DBPassword = db.Password();
}

}  // namespace vorlak::testutil
