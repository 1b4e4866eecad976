#include <gtest/gtest.h>

#include "Database/SQLParams.h"

namespace vorlak {
namespace {

struct ParamCase {
    const char* sql;
    const char* server;
    std::vector<std::string> names;
};

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.sql; }

class ScanSQLParamsTest : public ::testing::TestWithParam<ParamCase> {};

TEST_P(ScanSQLParamsTest, RewritesNamesToMarkers) {
    const ParamCase& c = GetParam();
    TSQLParamScan r = ScanSQLParams(c.sql);
    EXPECT_EQ(r.SQL, c.server);
    EXPECT_EQ(r.Positions, c.names);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScanSQLParamsTest,
    ::testing::Values(
        ParamCase{"select 1 from rdb$database", "select 1 from rdb$database", {}},
        ParamCase{"SELECT * FROM T WHERE COMPONENT = :COMPONENT AND VAR = :var",
                  "SELECT * FROM T WHERE COMPONENT = ? AND VAR = ?", {"COMPONENT", "VAR"}},
        // the same name twice keeps both positions
        ParamCase{"update t set a = :x where b = :X", "update t set a = ? where b = ?", {"X", "X"}},
        // names with digits, "_" and "$"
        ParamCase{"values(:IP_1,:a$b,:_c)", "values(?,?,?)", {"IP_1", "A$B", "_C"}},
        // quoted name keeps its case
        ParamCase{"select :\"Mixed Name\" from r", "select ? from r", {"Mixed Name"}},
        // plain markers stay and count as unnamed
        ParamCase{"insert into t values (?, :A, ?)", "insert into t values (?, ?, ?)", {"", "A", ""}},
        // text in literals, identifiers and comments is left alone
        ParamCase{"select ':no', \"a:b\" from t where x = :yes", "select ':no', \"a:b\" from t where x = ?", {"YES"}},
        ParamCase{"select 'it''s :no' from t", "select 'it''s :no' from t", {}},
        ParamCase{"select 1 -- :no\nfrom t where a=:b", "select 1 -- :no\nfrom t where a=?", {"B"}},
        ParamCase{"select /* :no */ :a from t", "select /* :no */ ? from t", {"A"}},
        // a colon without a name is copied
        ParamCase{"select a : b, ':' from t", "select a : b, ':' from t", {}},
        ParamCase{"x = :1", "x = :1", {}},
        ParamCase{"trailing :", "trailing :", {}},
        // unterminated literal and comment run to the end, nothing after them is a parameter
        ParamCase{"select 'abc :x", "select 'abc :x", {}},
        ParamCase{"select /* :x", "select /* :x", {}},
        ParamCase{"select :\"", "select :\"", {}},
        ParamCase{"select :\"\" from t", "select :\"\" from t", {}}));

TEST(ScanSQLParams, VeryLongNameIsCut) {
    std::string sql = "select :" + std::string(1000, 'a') + " from t";
    TSQLParamScan r = ScanSQLParams(sql);
    EXPECT_EQ(r.SQL, "select ? from t");
    ASSERT_EQ(r.Positions.size(), 1u);
    EXPECT_EQ(r.Positions[0].size(), MaxParamNameLength);
}

}  // namespace
}  // namespace vorlak
