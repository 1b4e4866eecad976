// Named statement parameters: ":NAME" in an SQL text becomes the positional
// marker "?" the server understands, and the names are kept in marker order.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorlak {

struct TSQLParamScan {
    // The text sent to the server: every parameter written as "?".
    std::string SQL;
    // One entry per "?" of SQL, in order: the parameter's name in upper case
    // (a quoted name :"Name" keeps its case); "" for a "?" written as such.
    std::vector<std::string> Positions;
};

// Rewrites ":NAME" parameters to "?". Text inside single-quoted literals,
// double-quoted identifiers, "--" line comments and "/* */" block comments is
// copied unchanged. A ":" that is not followed by a name is copied as it is.
// Never fails: an unterminated literal or comment simply runs to the end.
TSQLParamScan ScanSQLParams(const std::string& sql);

// Longest parameter name accepted; a longer one is cut to this length.
constexpr std::size_t MaxParamNameLength = 252;

}  // namespace vorlak
