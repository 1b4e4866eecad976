// Fuzzes the rewriting of ":NAME" statement parameters to "?" markers and
// checks what must hold for every input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Database/SQLParams.h"

using namespace vorlak;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string sql(reinterpret_cast<const char*>(data), size);
    const TSQLParamScan r = ScanSQLParams(sql);
    // never longer than the input: each parameter shrinks to one "?"
    if (r.SQL.size() > sql.size()) std::abort();
    std::size_t marks = 0;
    for (char c : r.SQL) marks += c == '?';
    // every position is one "?" of the output (more "?" may stand in literals and comments)
    if (r.Positions.size() > marks) std::abort();
    for (const std::string& name : r.Positions)
        if (name.size() > MaxParamNameLength) std::abort();
    // text without ':' and '?' is copied unchanged
    if (sql.find_first_of(":?") == std::string::npos && (r.SQL != sql || !r.Positions.empty())) std::abort();
    // rewriting the output again finds only the markers
    const TSQLParamScan again = ScanSQLParams(r.SQL);
    if (again.SQL != r.SQL) std::abort();
    for (const std::string& name : again.Positions)
        if (!name.empty()) std::abort();
    return 0;
}
