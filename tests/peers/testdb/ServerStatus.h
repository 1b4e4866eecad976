// Status vectors of the Firebird client calls, for the sources of this
// library (not for tests).
#pragma once

#include <ibase.h>

#include <string>
#include <string_view>

namespace vorlak::testdb {

// The server's messages of a failed call, one per line.
std::string StatusText(const ISC_STATUS* status);

// Throws DatabaseError "what:\n<messages>" when status holds an error.
void Check(const ISC_STATUS* status, std::string_view what);

}  // namespace vorlak::testdb
