// SQL script parser: script texts against the statements, kinds, texts and
// line numbers they must give, and the cases that must never hang.
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Database/DBUpdateScriptParser.h"

using vorlak::TFIBParseKind;
using vorlak::TFIBSQLParser;

namespace {

// Every report as one line: "KIND|text|line" for statements,
// "ERROR:message|text|line" for errors.
struct Recorder {
    // One entry per report, in the order the parser produced them.
    std::vector<std::string> events;
    // Returned to the parser through OnError's ignore flag. false makes the parser pause at the
    // error.
    bool ignoreErrors = true;

    void Attach(TFIBSQLParser& p) {
        // Replaces the parser's OnParse and OnError handlers, so the Recorder must outlive any Run
        // that uses them.
        p.OnParse = [this](TFIBSQLParser&, TFIBParseKind kind, const std::string& sql, int32_t line) {
            events.push_back(std::string(vorlak::ParseKindName(kind)) + "|" + sql + "|" + std::to_string(line));
        };
        p.OnError = [this](TFIBSQLParser&, const std::string& error, const std::string& sql, int32_t line,
                           bool& ignore) {
            events.push_back("ERROR:" + error + "|" + sql + "|" + std::to_string(line));
            ignore = ignoreErrors;
        };
    }
};

std::vector<std::string> ParseAll(const std::vector<std::string>& lines, TFIBSQLParser* parser = nullptr) {
    TFIBSQLParser local;
    // Passing a parser lets state such as the terminator carry over between calls. Otherwise each
    // call uses a fresh parser with default settings.
    TFIBSQLParser& p = parser ? *parser : local;
    Recorder rec;
    rec.Attach(p);
    p.SetScript(lines);
    p.Run();
    return rec.events;
}

struct ScriptCase {
    const char* name;
    // One element per script line, without line breaks.
    std::vector<std::string> script;
    std::vector<std::string> expected;
};

class ScriptTableTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTableTest, GivesTheExpectedReports) {
    const ScriptCase& c = GetParam();
    EXPECT_EQ(ParseAll(c.script), c.expected);
}

// Statements spanning lines are joined with "\r\n", and a blank before the terminator stays in the
// text, for example "select 1 from t " with "!!". The line is the one the statement ends on, and
// statements sharing a line share its number. Unknown statements are reported as "Invalid
// statement" errors that the Recorder ignores, so the parse goes on.
const ScriptCase kCases[] = {
    {"QuotedTerminatorStaysInText",
     {"select 'a;b' from rdb$database;"},
     {"stmtDML|select 'a;b' from rdb$database|1"}},
    {"DoubleQuotedTerminatorStaysInText", {"select \"a;b\" from t;"}, {"stmtDML|select \"a;b\" from t|1"}},
    {"Commit", {"commit;"}, {"stmtCOMMIT|commit|1"}},
    {"CommitWork", {"COMMIT WORK;"}, {"stmtCOMMIT|COMMIT WORK|1"}},
    {"Rollback", {"rollback;"}, {"stmtROLLBACK|rollback|1"}},
    {"SingleUnknownTokenIsInvalid", {"FOO;"}, {"ERROR:Invalid statement|FOO|1"}},
    {"UnknownStatementIsInvalid", {"MERGE INTO T USING S ON 1=1;"}, {"ERROR:Invalid statement|MERGE INTO T USING S ON 1=1|1"}},
    {"CreateDatabase", {"CREATE DATABASE 'x.fdb';"}, {"stmtCREATE|CREATE DATABASE 'x.fdb'|1"}},
    {"CreateSchema", {"create schema 'x.fdb' user 'a';"}, {"stmtCREATE|create schema 'x.fdb' user 'a'|1"}},
    {"CreateTableIsDDL", {"CREATE TABLE T (A INT);"}, {"stmtDDL|CREATE TABLE T (A INT)|1"}},
    {"DropDatabase", {"drop database;"}, {"stmtDrop|drop database|1"}},
    {"SetGeneratorIsDDL", {"SET GENERATOR G TO 5;"}, {"stmtDDL|SET GENERATOR G TO 5|1"}},
    {"OtherDDL",
     {"alter table t add b int;", "recreate view v as select 1 a from rdb$database;", "grant select on t to u;",
      "revoke select on t from u;", "declare external function f;", "drop table t;"},
     {"stmtDDL|alter table t add b int|1", "stmtDDL|recreate view v as select 1 a from rdb$database|2",
      "stmtDDL|grant select on t to u|3", "stmtDDL|revoke select on t from u|4",
      "stmtDDL|declare external function f|5", "stmtDDL|drop table t|6"}},
    {"DML",
     {"insert into t values (1);", "update t set a = 2;", "delete from t;", "execute procedure p;",
      "UPDATE OR INSERT INTO T (A) VALUES (1) MATCHING (A);"},
     {"stmtDML|insert into t values (1)|1", "stmtDML|update t set a = 2|2", "stmtDML|delete from t|3",
      "stmtDML|execute procedure p|4", "stmtDML|UPDATE OR INSERT INTO T (A) VALUES (1) MATCHING (A)|5"}},
    {"ConnectStatement",
     {"CONNECT 'db' USER 'sysdba' PASSWORD 'x';"},
     {"stmtCONNECT|CONNECT 'db' USER 'sysdba' PASSWORD 'x'|1"}},
    {"SetSqlDialect", {"SET SQL DIALECT 3;"}, {"stmtSET|SQL DIALECT 3|1"}},
    {"SetSqlWithoutDialectIsInvalid", {"SET SQL FOO 3;"}, {"ERROR:Invalid statement|SET SQL FOO 3|1"}},
    {"SetAutoddlLastTokenUpperCased", {"set autoddl off;"}, {"stmtSET|autoddl OFF|1"}},
    {"SetAutoddlBlankKeepsCase", {"set autoddl off ;"}, {"stmtSET|autoddl off|1"}},
    {"SetStatistics", {"SET STATISTICS ON;"}, {"stmtSET|STATISTICS ON|1"}},
    {"SetAutoddlWithFourTokensIsInvalid", {"set autoddl on now;"}, {"ERROR:Invalid statement|set autoddl on now|1"}},
    {"SetUnknownIsInvalid", {"SET NAMES WIN1257;"}, {"ERROR:Invalid statement|SET NAMES WIN1257|1"}},
    {"SetTermTwoTokensIsInvalid", {"SET TERM;"}, {"ERROR:Invalid statement|SET TERM|1"}},
    {"SetTermAndBack",
     {"SET TERM ^ ;", "CREATE PROCEDURE P AS BEGIN EXIT; END^", "SET TERM ; ^", "commit;"},
     {"stmtTERM|^|1", "stmtDDL|CREATE PROCEDURE P AS BEGIN EXIT; END|2", "stmtTERM|;|3", "stmtCOMMIT|commit|4"}},
    {"SetTermWithoutBlank", {"SET TERM ^;", "select 1 from t^"}, {"stmtTERM|^|1", "stmtDML|select 1 from t|2"}},
    {"MultiCharacterTerminator",
     {"SET TERM !! ;", "select 1 from t !!", "select 2 from t!!"},
     {"stmtTERM|!!|1", "stmtDML|select 1 from t |2", "stmtDML|select 2 from t|3"}},
    {"LastStatementWithoutTerminator", {"select 1;", "select 2 from t"},
     {"stmtDML|select 1|1", "stmtDML|select 2 from t|2"}},
    {"LineBreaksAndTrailingBlankKept",
     {"select 1", "from t ;"},
     {"stmtDML|select 1\r\nfrom t |2"}},
    {"BlankLinesInsideStatementKept",
     {"select 1", "", "  ", "from t;"},
     {"stmtDML|select 1\r\n\r\n  \r\nfrom t|4"}},
    {"SeveralStatementsOnOneLine", {"select 1; select 2;  select 3;"},
     {"stmtDML|select 1|1", "stmtDML|select 2|1", "stmtDML|select 3|1"}},
    {"BlankScriptGivesNothing", {"", "   ", "\t"}, {}},
    // The blank left after the last ";" keeps the next line's break in the
    // statement text.
    {"EmptyStatementsGiveNothing", {";;", " ; ", "select 1;"}, {"stmtDML|\r\nselect 1|3"}},
    {"QuotedLastTokenBeforeTerminator", {"CONNECT 'db' USER 'u' PASSWORD 'p';"},
     {"stmtCONNECT|CONNECT 'db' USER 'u' PASSWORD 'p'|1"}},
    {"LeadingCommentsSkipped",
     {"-- header", "/* block", "still */ create table t (a int);"},
     {"stmtDDL|create table t (a int)|3"}},
    {"CommentBetweenStatementsSkipped",
     {"select 1; /* x */ -- y", "select 2;"},
     {"stmtDML|select 1|1", "stmtDML|select 2|2"}},
    {"TerminatorInLineCommentIgnored",
     {"select 1 -- a;b", "from t;"},
     {"stmtDML|select 1 -- a;b\r\nfrom t|2"}},
    {"TerminatorInBlockCommentIgnored",
     {"select /* ; */ 1 from t;"},
     {"stmtDML|select /* ; */ 1 from t|1"}},
    {"BlockCommentOpenedInLineCommentLastsPastTheLine",
     {"select 1 -- x /* y", "from t; */ from u;"},
     {"stmtDML|select 1 -- x /* y\r\nfrom t; */ from u|2"}},
    {"LineCommentInBlockCommentRunsToLineEnd",
     {"select /* a -- b */ 1;", "select 2;"},
     {"stmtDML|select /* a -- b */ 1;\r\nselect 2|2"}},
    {"LineCommentBeforeBlockOnSameLineIsNotSkipped",
     {"-- a /* b */", "select 1 from t;"},
     {"ERROR:Invalid statement|-- a /* b */\r\nselect 1 from t|2"}},
    {"UnclosedLeadingCommentReportedOnce",
     {"select 1;", "/* never", "closed"},
     {"stmtDML|select 1|1", "ERROR:Invalid Comment||3"}},
    {"UnclosedCommentInsideStatementEndsWithScript",
     {"select 1 /* open;", "more;"},
     {"stmtDML|select 1 /* open;\r\nmore;|2"}},
    {"QuoteSpanningLines",
     {"insert into t values ('a;", "b');"},
     {"stmtDML|insert into t values ('a;\r\nb')|2"}},
};

// The case names are already letters only, so they serve directly as gtest parameter names.
INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTableTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST(SQLParserTest, TokensKeepCaseExceptBeforeTerminator) {
    TFIBSQLParser p;
    std::vector<std::vector<std::string>> tokens;
    // Each report copies the parser's current token list.
    p.OnParse = [&](TFIBSQLParser& s, TFIBParseKind, const std::string&, int32_t) { tokens.push_back(s.Tokens()); };
    p.SetScript({"set autoddl off;", "set autoddl off ;", "CREATE DATABASE 'x.fdb';",
                 "CONNECT 'db' USER 'Me' PASSWORD 'Pw';", "CONNECT 'db' PASSWORD 'Pw' ;"});
    p.Run();
    ASSERT_EQ(tokens.size(), 5u);
    // Without a blank before the terminator, the last token is upper-cased even inside quotes:
    // 'Pw' becomes 'PW' and 'x.fdb' becomes 'X.FDB'. With a blank, as in tokens[4] and tokens[1],
    // the token keeps its case.
    EXPECT_EQ(tokens[3], (std::vector<std::string>{"CONNECT", "'db'", "USER", "'Me'", "PASSWORD", "'PW'"}));
    EXPECT_EQ(tokens[4], (std::vector<std::string>{"CONNECT", "'db'", "PASSWORD", "'Pw'"}));
    EXPECT_EQ(tokens[0], (std::vector<std::string>{"set", "autoddl", "OFF"}));
    EXPECT_EQ(tokens[1], (std::vector<std::string>{"set", "autoddl", "off"}));
    EXPECT_EQ(tokens[2], (std::vector<std::string>{"CREATE", "DATABASE", "'X.FDB'"}));
}

TEST(SQLParserTest, TerminatorStaysChangedForTheNextScript) {
    TFIBSQLParser p;
    // After SET TERM ^ the new terminator stays for the next script. ';' is then plain text, so
    // "select 1; select 2^" is one statement.
    ParseAll({"SET TERM ^ ;"}, &p);
    EXPECT_EQ(p.Terminator(), "^");
    EXPECT_EQ(ParseAll({"select 1; select 2^"}, &p), (std::vector<std::string>{"stmtDML|select 1; select 2|1"}));
}

TEST(SQLParserTest, ErrorNotIgnoredPausesAndResumeGoesOn) {
    TFIBSQLParser p;
    Recorder rec;
    rec.ignoreErrors = false;
    rec.Attach(p);
    p.SetScript({"select 1;", "FOO;", "select 3;"});
    p.Run();
    EXPECT_TRUE(p.Paused());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"stmtDML|select 1|1", "ERROR:Invalid statement|FOO|2"}));
    p.SetPaused(false);
    EXPECT_FALSE(p.Paused());
    EXPECT_EQ(rec.events.back(), "stmtDML|select 3|3");
    EXPECT_EQ(rec.events.size(), 3u);
}

TEST(SQLParserTest, HandlerPausesBetweenStatements) {
    TFIBSQLParser p;
    std::vector<std::string> seen;
    // The handler pauses after every statement. Each SetPaused(false) therefore parses exactly one
    // more statement, and a resume with nothing left reports nothing.
    p.OnParse = [&](TFIBSQLParser& s, TFIBParseKind, const std::string& sql, int32_t) {
        seen.push_back(sql);
        s.SetPaused(true);
    };
    p.SetScript({"select 1; select 2;", "select 3;"});
    p.Run();
    EXPECT_TRUE(p.Paused());
    EXPECT_EQ(seen, (std::vector<std::string>{"select 1"}));
    p.SetPaused(false);
    EXPECT_EQ(seen, (std::vector<std::string>{"select 1", "select 2"}));
    p.SetPaused(false);
    EXPECT_EQ(seen, (std::vector<std::string>{"select 1", "select 2", "select 3"}));
    p.SetPaused(false);  // nothing left
    EXPECT_EQ(seen.size(), 3u);
}

TEST(SQLParserTest, HandlerExceptionReachesTheCaller) {
    TFIBSQLParser p;
    // The handler throws on the first statement, and the exception leaves Run unchanged.
    p.OnParse = [](TFIBSQLParser&, TFIBParseKind, const std::string&, int32_t) { throw std::runtime_error("db"); };
    p.SetScript({"select 1;", "select 2;"});
    EXPECT_THROW(p.Run(), std::runtime_error);
}

TEST(SQLParserTest, UnclosedCommentNotIgnoredPauses) {
    TFIBSQLParser p;
    Recorder rec;
    rec.ignoreErrors = false;
    rec.Attach(p);
    // The unclosed comment is reported with empty text on the script's last line, 2. Resuming
    // finds nothing left to parse.
    p.SetScript({"/* open", "x"});
    p.Run();
    EXPECT_TRUE(p.Paused());
    EXPECT_EQ(rec.events, (std::vector<std::string>{"ERROR:Invalid Comment||2"}));
    p.SetPaused(false);  // resuming finds nothing left and ends
    EXPECT_EQ(rec.events.size(), 1u);
}

TEST(SQLParserTest, EmptyTerminatorEndsStatementsOnlyAtScriptEnd) {
    TFIBSQLParser p;
    p.SetTerminator("");
    EXPECT_EQ(ParseAll({"select 1;", "select 2;"}, &p), (std::vector<std::string>{"stmtDML|select 1;\r\nselect 2;|2"}));
}

TEST(SQLParserTest, ScriptTextSplitsAtEveryLineBreak) {
    // "\r\n", "\n" and "\r" each end a line, and a final break adds no empty line. So "" gives
    // none and "\n\n" gives two empty lines.
    EXPECT_EQ(TFIBSQLParser::SplitLines("a\r\nb\nc\rd\n"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(TFIBSQLParser::SplitLines(""), (std::vector<std::string>{}));
    EXPECT_EQ(TFIBSQLParser::SplitLines("\n\n"), (std::vector<std::string>{"", ""}));
}

// ---- INPUT ------------------------------------------------------------------

class InputTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name uses the process id and the test name, so each test gets its own
        // directory. TearDown removes it with everything inside.
        dir_ = std::filesystem::temp_directory_path() /
               ("vorlak-parser-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Write(const std::string& name, const std::string& text) {
        auto path = dir_ / name;
        // Binary mode keeps the "\r\n" breaks exactly as written.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(InputTest, InputLinesComeBetweenScriptLines) {
    // Mixed case in the name: the name is used as written although the
    // token before the terminator is upper-cased.
    std::string inc = Write("Inc.sql", "select 2 from t;\r\nselect 3 from t;\r\n");
    auto events = ParseAll({"select 1;", "INPUT '" + inc + "';", "select 4;"});
    EXPECT_EQ(events, (std::vector<std::string>{"stmtDML|select 1|1", "stmtDML|select 2 from t|2",
                                                "stmtDML|select 3 from t|2", "stmtDML|select 4|3"}));
}

TEST_F(InputTest, DoubleQuotedNameAndSameFileTwice) {
    std::string inc = Write("a.sql", "select 2;\n");
    // A double-quoted name is accepted. The same file may be input twice in sequence, since
    // neither INPUT is nested in the other.
    auto events = ParseAll({"INPUT \"" + inc + "\";", "INPUT '" + inc + "' ;"});
    EXPECT_EQ(events, (std::vector<std::string>{"stmtDML|select 2|1", "stmtDML|select 2|2"}));
}

TEST_F(InputTest, MissingFileIsReported) {
    std::string missing = (dir_ / "none.sql").string();
    auto events = ParseAll({"INPUT '" + missing + "';", "select 1;"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].rfind("ERROR:Cannot open file \"" + missing + "\"", 0), 0u) << events[0];
    EXPECT_NE(events[0].find("|INPUT '" + missing + "'|1"), std::string::npos) << events[0];
    EXPECT_EQ(events[1], "stmtDML|select 1|2");
}

TEST_F(InputTest, FileThatInputsItselfIsRefused) {
    std::string self = (dir_ / "self.sql").string();
    Write("self.sql", "select 1;\nINPUT '" + self + "';\nselect 2;\n");
    // The file's own INPUT is refused once. The rest of the file and the outer script still run,
    // giving four events.
    auto events = ParseAll({"INPUT '" + self + "';", "select 3;"});
    ASSERT_EQ(events.size(), 4u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], "stmtDML|select 1|1");
    EXPECT_EQ(events[1].rfind("ERROR:Cannot INPUT \"" + self + "\": it inputs itself", 0), 0u) << events[1];
    // the refused INPUT leaves the rest of the file to be parsed
    EXPECT_EQ(events[2], "stmtDML|select 2|1");  // lines of an INPUT file count as the INPUT line
    EXPECT_EQ(events[3], "stmtDML|select 3|2");
}

TEST_F(InputTest, FilesThatInputEachOtherAreRefused) {
    std::string a = (dir_ / "a.sql").string(), b = (dir_ / "b.sql").string();
    Write("a.sql", "select 'a';\nINPUT '" + b + "';\n");
    Write("b.sql", "select 'b';\nINPUT '" + a + "';\n");
    // a inputs b, and b tries to input a again. That third level is refused, with the message
    // naming a.
    auto events = ParseAll({"INPUT '" + a + "';"});
    ASSERT_EQ(events.size(), 3u) << ::testing::PrintToString(events);
    EXPECT_EQ(events[0], "stmtDML|select 'a'|1");
    EXPECT_EQ(events[1], "stmtDML|select 'b'|1");
    EXPECT_EQ(events[2].rfind("ERROR:Cannot INPUT \"" + a + "\": it inputs itself", 0), 0u) << events[2];
}

TEST_F(InputTest, CommentLeftOpenInInputFileEndsTheParse) {
    std::string inc = Write("c.sql", "/* open\n");
    auto events = ParseAll({"INPUT '" + inc + "';"});
    EXPECT_EQ(events, (std::vector<std::string>{"ERROR:Invalid Comment||1"}));
}

}  // namespace
