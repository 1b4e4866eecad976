// The installation scripts read by our own parser: every statement is one
// the runner executes (no parse errors), and executing them one by one on an
// empty database builds the same schema that isql-fb builds.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Database/DBUpdateScriptParser.h"
#include "testdb/TestDatabase.h"

using vorlak::TFIBParseKind;
using vorlak::TFIBSQLParser;
using vorlak::testdb::TestDatabase;

namespace {

// Binary mode hands the parser the file's bytes unchanged, line ends included.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ScriptParserOnSchemaTest, ScriptsParseWithoutErrors) {
    for (const auto& script : vorlak::testdb::SchemaScripts()) {
        // A fresh parser for each script, so the terminator check below applies to that script
        // alone.
        TFIBSQLParser p;
        std::vector<std::string> errors;
        int statements = 0;
        // Counts every statement and accepts only DDL, DML, terminator changes and commits; a
        // failure names the script, the line and the kind.
        p.OnParse = [&](TFIBSQLParser&, TFIBParseKind kind, const std::string& sql, int32_t line) {
            ++statements;
            EXPECT_TRUE(kind == vorlak::stmtDDL || kind == vorlak::stmtDML || kind == vorlak::stmtTERM ||
                        kind == vorlak::stmtCOMMIT)
                << script << ":" << line << " " << vorlak::ParseKindName(kind) << " " << sql;
        };
        // Records the error and sets ignore, so parsing goes on and all errors of a script are
        // reported together.
        p.OnError = [&](TFIBSQLParser&, const std::string& error, const std::string& sql, int32_t line, bool& ignore) {
            errors.push_back(script + ":" + std::to_string(line) + " " + error + ": " + sql);
            ignore = true;
        };
        p.SetScriptText(ReadFile(script));
        p.Run();
        EXPECT_EQ(errors, std::vector<std::string>{});
        // More than 3 statements guards against a script that parses to almost nothing.
        EXPECT_GT(statements, 3) << script;
        EXPECT_EQ(p.Terminator(), ";") << script << " must end with the terminator it started with";
    }
}

TEST(ScriptParserOnSchemaTest, StatementsExecutedOneByOneBuildTheSameSchema) {
    TestDatabase viaParser(TestDatabase::Content::Empty, "parser");
    for (const auto& script : vorlak::testdb::SchemaScripts()) {
        TFIBSQLParser p;
        p.OnParse = [&](TFIBSQLParser&, TFIBParseKind kind, const std::string& sql, int32_t line) {
            // Only DDL and DML are sent to the database; terminator changes and commits are
            // instructions to the parser, not statements to run.
            if (kind == vorlak::stmtDDL || kind == vorlak::stmtDML) {
                try {
                    viaParser.Execute(sql);
                } catch (const std::exception& e) {
                    // A failing statement is reported and the run continues, so one error does not
                    // hide the ones after it.
                    ADD_FAILURE() << script << ":" << line << " " << e.what();
                }
            }
        };
        p.OnError = [&](TFIBSQLParser&, const std::string& error, const std::string&, int32_t line, bool& ignore) {
            // Parse errors fail the test, but ignore lets the remaining statements still be
            // executed.
            ADD_FAILURE() << script << ":" << line << " " << error;
            ignore = true;
        };
        p.SetScriptText(ReadFile(script));
        p.Run();
    }
    TestDatabase viaIsql(TestDatabase::Content::Schema, "isql");
    // Lists every user table or view column as "relation:field", sorted, so the two databases can
    // be compared row by row.
    const char* objects =
        "SELECT TRIM(RDB$RELATION_NAME) || ':' || TRIM(RDB$FIELD_NAME) FROM RDB$RELATION_FIELDS "
        "WHERE RDB$SYSTEM_FLAG = 0 ORDER BY 1";
    // Adds procedures, triggers, generators and the version rows, each with a prefix so their
    // names cannot collide.
    const char* code =
        "SELECT 'P:' || TRIM(RDB$PROCEDURE_NAME) FROM RDB$PROCEDURES WHERE RDB$SYSTEM_FLAG = 0 "
        "UNION ALL SELECT 'T:' || TRIM(RDB$TRIGGER_NAME) FROM RDB$TRIGGERS WHERE RDB$SYSTEM_FLAG = 0 "
        "UNION ALL SELECT 'G:' || TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS WHERE RDB$SYSTEM_FLAG = 0 "
        "UNION ALL SELECT 'R:' || COMPONENT || ':' || VAR || ':' || VAL_DATE FROM SYS_PROPERTIES ORDER BY 1";
    auto fromParser = viaParser.Query(objects);
    // More than 50 columns, so two empty databases cannot pass as equal.
    EXPECT_GT(fromParser.size(), 50u);
    EXPECT_EQ(fromParser, viaIsql.Query(objects));
    EXPECT_EQ(viaParser.Query(code), viaIsql.Query(code));
}

}  // namespace
