// Every SQL text the services run must prepare against a fresh installation
// database built from db/: a typo in a statement or a schema change that
// breaks one fails here.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdb/TestDatabaseSuite.h"

#ifndef VORLAK_STATEMENTS_FILE
#error "VORLAK_STATEMENTS_FILE must name tests/Database/statements.sql-list"
#endif

namespace {

struct ListedStatement {
    int line;
    std::string group;
    std::string sql;
};

std::vector<ListedStatement> LoadStatements() {
    std::ifstream in(VORLAK_STATEMENTS_FILE);
    std::vector<ListedStatement> result;
    std::string line, group;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line[0] == '#') {
            group = line.substr(line.find_first_not_of("# ") == std::string::npos ? line.size()
                                                                                 : line.find_first_not_of("# "));
            continue;
        }
        result.push_back({number, group, line});
    }
    return result;
}

// :NAME parameters become "?" as the client library expects them; quoted
// text is left alone. Returns the names in order.
std::string Positional(const std::string& sql, std::vector<std::string>* names) {
    std::string out;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        char ch = sql[i];
        if (quote != 0) {
            if (ch == quote) quote = 0;
            out += ch;
            continue;
        }
        if (ch == '\'' || ch == '"') {
            quote = ch;
            out += ch;
            continue;
        }
        auto identStart = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
        auto ident = [&](char c) { return identStart(c) || (c >= '0' && c <= '9') || c == '$'; };
        if (ch == ':' && i + 1 < sql.size() && identStart(sql[i + 1])) {
            size_t j = i + 1;
            while (j < sql.size() && ident(sql[j])) ++j;
            if (names) names->push_back(sql.substr(i + 1, j - i - 1));
            out += '?';
            i = j - 1;
            continue;
        }
        out += ch;
    }
    return out;
}

class StatementsTest : public vorlak::testdb::DatabaseSuite {};

TEST(StatementListTest, ListIsReadAndCoversEveryArea) {
    auto statements = LoadStatements();
    ASSERT_GE(statements.size(), 30u) << "statement list missing or cut short: " << VORLAK_STATEMENTS_FILE;
    // Each object the services rely on is named by at least one statement.
    for (const char* object : {"SYS_PROPERTIES", "PR_LOG_EVENT", "PR_LOAD_LANGUAGE", "USER_SESSION", "ALARMS",
                               "PA_TRIGGERS", "GEN_LOG_ID", "GEN_SYS_OBJECTS_ID", "SYS_AREAS", "USERS",
                               "VW_PA_LIGHT_CLIENTS", "PA_LIGHT_CLIENTS", "SYS_OBJECT_STATUSES", "VW_OW_CONTROLLERS",
                               "VW_OW_NODES", "PR_OW_READ", "VW_SYNC_SYSTEMS"}) {
        bool found = false;
        for (const auto& s : statements) {
            std::string upper = s.sql;
            for (auto& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
            if (upper.find(object) != std::string::npos) found = true;
        }
        EXPECT_TRUE(found) << object;
    }
}

TEST(StatementListTest, NamedParametersBecomePositional) {
    std::vector<std::string> names;
    EXPECT_EQ(Positional("select ':A' from T where X = :X and Y=:Y_2", &names), "select ':A' from T where X = ? and Y=?");
    EXPECT_EQ(names, (std::vector<std::string>{"X", "Y_2"}));
}

TEST_F(StatementsTest, EveryStatementPrepares) {
    auto statements = LoadStatements();
    ASSERT_FALSE(statements.empty());
    for (const auto& s : statements) {
        std::string error = Db().PrepareError(Positional(s.sql, nullptr));
        EXPECT_EQ(error, "") << "line " << s.line << " (" << s.group << "): " << s.sql;
    }
}

TEST_F(StatementsTest, BrokenStatementsAreReported) {
    // The check itself must be able to fail: a misspelt column and a
    // missing object are refused with the server's message.
    EXPECT_NE(Db().PrepareError("SELECT ACCEPT_USER FROM ALARMS WHERE EVENT_ID = ?"), "");
    EXPECT_NE(Db().PrepareError("SELECT ID FROM VW_NO_SUCH_VIEW WHERE ID = ?"), "");
}

}  // namespace
