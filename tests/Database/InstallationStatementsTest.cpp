// The services' statements through our database layer on a fresh
// installation database: each one prepares with the :NAME parameters the
// text names, and the writes run with values of the kinds the services bind
// (Booleans into the SMALLINT flags, Bytes, Words, NULLs, blobs).
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DBTestSupport.h"
#include "Database/DBUtils.h"

namespace vorlak::dbtest {
namespace {

std::string StatementsFile() {
    // The list lies beside this source file; the build names its absolute path, as a
    // compiler cache or a relative build may leave __FILE__ relative.
    return VORLAK_STATEMENTS_FILE;
}

// Reads the statement list one statement per line, so a statement cannot span lines. A trailing CR
// is dropped so a file saved with CRLF endings gives the same texts. Empty lines and lines
// starting with '#' are skipped. A file that cannot be opened yields an empty list rather than an
// error.
std::vector<std::string> Statements() {
    std::ifstream in(StatementsFile());
    std::vector<std::string> result;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] != '#') result.push_back(line);
    }
    return result;
}

// The :NAME parameters of a text, in order, outside quotes.
std::vector<std::string> NamesIn(const std::string& sql) {
    std::vector<std::string> names;
    // Holds the opening quote character while inside a quoted literal or identifier, and 0
    // outside. A ':' inside quotes is therefore never taken as a parameter.
    char quote = 0;
    for (size_t i = 0; i < sql.size(); ++i) {
        char c = sql[i];
        if (quote) {
            // A doubled quote inside a literal closes the quote and at once reopens it, so the
            // scan stays in step. For example, 'it''s :X' still yields no name.
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            continue;
        }
        // A name must start with a letter or underscore, so ":1" and the second colon of "::" are
        // not parameters. Later characters may also be digits or '$'. For example, "ID = :ID AND N
        // = ':Y'" gives {"ID"}.
        if (c == ':' && i + 1 < sql.size() && (isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
            size_t j = i + 1;
            while (j < sql.size() && (isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_' || sql[j] == '$')) ++j;
            names.push_back(sql.substr(i + 1, j - i - 1));
            // Sets i to the name's last character, so the loop's ++i resumes at the first
            // character after it.
            i = j - 1;
        }
    }
    return names;
}

std::string Upper(std::string s) {
    // The cast to unsigned char keeps toupper away from negative char values, which it does not
    // accept.
    for (auto& c : s) c = char(toupper(static_cast<unsigned char>(c)));
    return s;
}

class InstallationStatementsTest : public DatabaseTest {};

TEST_F(InstallationStatementsTest, EveryStatementPreparesWithItsParameters) {
    auto statements = Statements();
    // Thirty is a floor that catches a missing or moved list file, since that case silently gives
    // zero statements. The file path is printed to help find it.
    ASSERT_GE(statements.size(), 30u) << StatementsFile();
    for (const auto& sql : statements) {
        SCOPED_TRACE(sql);
        TQueryPtr q;
        ASSERT_NO_THROW(q = PrepareQuery(sql));
        auto names = NamesIn(sql);
        // The prepared query must report exactly as many parameters as the scan found. A name
        // repeated in the text counts each time, so the two counts agree only if the layer keeps
        // repeats as separate parameters.
        ASSERT_EQ(q->ParamCount(), int(names.size()));
        // Parameter names are matched without regard to case.
        for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(Upper(q->Params(int(i)).Name()), Upper(names[i]));
        FreeQuery(q, true);
    }
}

// Runs a write query with values given by name, commits, frees.
void RunWrite(const std::string& sql, const std::vector<std::pair<std::string, Variant>>& values,
              std::vector<Variant>* output = nullptr) {
    // Output values are read right after ExecQuery, from the single row a RETURNING clause or
    // procedure gives. The commit comes before the free so the write is visible to the queries
    // that follow.
    TQueryPtr q = PrepareWriteQuery(sql);
    for (const auto& [name, value] : values) q->ParamByName(name).SetValue(value);
    q->ExecQuery();
    if (output)
        for (int i = 0; i < q->FieldCount(); ++i) output->push_back(q->Fields(i).AsVariant());
    CommitTransaction(q->Transaction());
    FreeQuery(q, true);
}

std::vector<std::vector<Variant>> ReadAll(const std::string& sql,
                                          const std::vector<std::pair<std::string, Variant>>& values = {}) {
    TQueryPtr q = PrepareQuery(sql);
    for (const auto& [name, value] : values) q->ParamByName(name).SetValue(value);
    q->ExecQuery();
    std::vector<std::vector<Variant>> rows;
    // Collects every row until Eof, each as a vector of field values in select order. Callers
    // index the result as rows[row][column].
    while (!q->Eof()) {
        std::vector<Variant> row;
        for (int i = 0; i < q->FieldCount(); ++i) row.push_back(q->Fields(i).AsVariant());
        rows.push_back(row);
        q->Next();
    }
    FreeQuery(q, true);
    return rows;
}

TEST_F(InstallationStatementsTest, EventLogRowWithServiceValueKinds) {
    const std::string sql =
        "EXECUTE PROCEDURE PR_LOG_EVENT(   :COMPONENT_ID,   :USER_ID,   :TARGET_USER_ID,   :LOG_TIME,   :PRIORITY,   "
        ":EVENT_CODE,   :OBJECT_ID,   :PARENT_OBJECT_ID,   :PARAM1,   :PARAM2,   :PARAM3,   :PARAM4,   :PARAM5,   "
        ":ALARMS)";
    std::vector<Variant> out;
    RunWrite(sql,
             {{"COMPONENT_ID", Variant(int32_t(8))},
              {"USER_ID", Variant(int64_t(-1))},
              {"TARGET_USER_ID", Variant::Null()},
              {"LOG_TIME", Variant::Null()},
              {"PRIORITY", Variant::Null()},
              {"EVENT_CODE", Variant::Word(9700)},
              {"OBJECT_ID", Variant(int32_t(101))},
              {"PARENT_OBJECT_ID", Variant::Null()},
              {"PARAM1", Variant(std::string(250, 'a'))},  // an alarm text is not shortened by the service
              {"PARAM2", Variant::Null()},
              {"PARAM3", Variant::Null()},
              {"PARAM4", Variant::Null()},
              {"PARAM5", Variant::Null()},
              {"ALARMS", Variant(true)}},
             &out);
    // The procedure returns one value, the new LOG id, which the checks below use to find the rows
    // it wrote.
    ASSERT_EQ(out.size(), 1u);
    const int64_t id = out[0].AsInt64();
    // GenId with a step of 0 reads GEN_LOG_ID without advancing it. Equality shows the returned id
    // came from that generator, and that no other log row was added after this one.
    EXPECT_EQ(GenId("GEN_LOG_ID", 0), id);
    // ALARMS bound as true makes the procedure add one alarm row for the event. That row's
    // ACCEPT_USER_ID starts as NULL.
    auto alarm = ReadAll("SELECT ACCEPT_USER_ID FROM ALARMS WHERE EVENT_ID = :EVENT_ID", {{"EVENT_ID", Variant(id)}});
    ASSERT_EQ(alarm.size(), 1u);
    EXPECT_TRUE(alarm[0][0].IsNull());
    auto row = ReadAll("SELECT CHAR_LENGTH(PARAM1), PRIORITY FROM LOG WHERE ID = :ID", {{"ID", Variant(id)}});
    ASSERT_EQ(row.size(), 1u);
    // The 250 characters sent as PARAM1 are expected back as 200, so the shortening happens in the
    // database rather than in the caller.
    EXPECT_EQ(row[0][0].AsInt64(), 200);
    EXPECT_TRUE(row[0][1].IsNull());
}

TEST_F(InstallationStatementsTest, TriggerInsertAndPollWithBooleanFlag) {
    std::vector<Variant> out;
    // ENABLED is bound as a Boolean into the SMALLINT flag. The RETURNING ID gives the new
    // trigger's key through the output vector.
    RunWrite("INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) VALUES "
             "(:NAME, :DESCRIPTION, :ENABLED, :EVENT_CODE, :OBJECT_ID, :ALARM_MESSAGE) RETURNING ID",
             {{"NAME", Variant("t")},
              {"DESCRIPTION", Variant("")},
              {"ENABLED", Variant(true)},
              {"EVENT_CODE", Variant(int32_t(11))},
              {"OBJECT_ID", Variant::Null()},
              {"ALARM_MESSAGE", Variant("Message=x")}},
             &out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GT(out[0].AsInt64(), 0);
    // The mark is taken before logging, so the poll below with L.ID > mark sees only the event
    // logged next.
    const int64_t mark = GenId("GEN_LOG_ID", 0);
    // Placeholder names A to N differ from the procedure's own parameter names. Binding works by
    // the query's :NAME texts, and the values go in by position.
    RunWrite("EXECUTE PROCEDURE PR_LOG_EVENT(:A, :B, :C, :D, :E, :F, :G, :H, :I, :J, :K, :L, :M, :N)",
             {{"A", Variant(int32_t(3))}, {"B", Variant(int64_t(-1))}, {"C", Variant::Null()}, {"D", Variant::Null()},
              {"E", Variant::Null()}, {"F", Variant::Word(11)}, {"G", Variant::Null()}, {"H", Variant::Null()},
              {"I", Variant("x")}, {"J", Variant::Null()}, {"K", Variant::Null()}, {"L", Variant::Null()},
              {"M", Variant::Null()}, {"N", Variant(true)}});
    // The trigger matches because it is enabled (stored as 1 from true), its event code 11 equals
    // the logged Word 11, and its NULL OBJECT_ID matches any object.
    auto messages = ReadAll(
        "SELECT   PT.ALARM_MESSAGE FROM   LOG L   JOIN PA_TRIGGERS PT ON PT.ENABLED = 1 AND PT.EVENT_CODE = "
        "L.EVENT_CODE AND ((PT.OBJECT_ID IS NULL) OR (PT.OBJECT_ID = L.OBJECT_ID)) WHERE   L.ID > :LAST_EVENT_ID ORDER "
        "BY   L.ID",
        {{"LAST_EVENT_ID", Variant(mark)}});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0][0].AsString(), "Message=x");
}

TEST_F(InstallationStatementsTest, ObjectViewsWithServiceValueKinds) {
    // UPDATE OR INSERT ... MATCHING (ID) inserts on the first run and would update on a rerun with
    // the same ID.
    RunWrite("UPDATE OR INSERT INTO   VW_PA_LIGHT_CLIENTS (ID, NAME, ENABLED, DESCRIPTION, DEPARTMENT_ID, "
             "STATION_IDX, AUTO_STARTUP, CONFIRM_NEW_ALARM, STOP_SCREENSAVER, POPUP_ON_ALARM, PLAY_ALARM_SOUND, "
             "PREVENT_EXIT) VALUES   (:ID, :NAME, :ENABLED, :DESCRIPTION, :DEPARTMENT_ID, :STATION_IDX, "
             ":AUTO_STARTUP, :CONFIRM_NEW_ALARM, :STOP_SCREENSAVER, :POPUP_ON_ALARM, :PLAY_ALARM_SOUND, "
             ":PREVENT_EXIT) MATCHING   (ID)",
             {{"ID", Variant(int32_t(201))}, {"NAME", Variant("Station 1 (10.0.0.1)")}, {"ENABLED", Variant(true)},
              {"DESCRIPTION", Variant("Automatically created client")}, {"DEPARTMENT_ID", Variant::Null()},
              {"STATION_IDX", Variant(int32_t(1))}, {"AUTO_STARTUP", Variant(true)},
              {"CONFIRM_NEW_ALARM", Variant(true)}, {"STOP_SCREENSAVER", Variant(false)},
              {"POPUP_ON_ALARM", Variant(true)}, {"PLAY_ALARM_SOUND", Variant(true)}, {"PREVENT_EXIT", Variant(false)}});
    RunWrite("UPDATE OR INSERT INTO SYS_OBJECT_STATUSES (   OBJECT_ID,   STATUS,   CHANGE_TIME) VALUES (   :OBJECT_ID,   "
             ":STATUS,   'NOW') MATCHING (   OBJECT_ID)",
             {{"OBJECT_ID", Variant(int32_t(201))}, {"STATUS", Variant(std::string("\x03\x00\x00\x00\x00", 5))}});
    auto station = ReadAll("SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   DEPARTMENT_ID,   STATION_IDX,   "
                           "AUTO_STARTUP,   CONFIRM_NEW_ALARM,   STOP_SCREENSAVER,   POPUP_ON_ALARM,   "
                           "PLAY_ALARM_SOUND,   PREVENT_EXIT,   LAST_STATUS FROM   VW_PA_LIGHT_CLIENTS WHERE   ID = :ID",
                           {{"ID", Variant(int32_t(201))}});
    ASSERT_EQ(station.size(), 1u);
    EXPECT_EQ(station[0][1].AsString(), "Station 1 (10.0.0.1)");
    // Index 2 is ENABLED and index 8 is STOP_SCREENSAVER. The SMALLINT flags read back as the
    // Booleans that were bound.
    EXPECT_TRUE(station[0][2].AsBoolean());
    EXPECT_FALSE(station[0][8].AsBoolean());
    // Index 12, LAST_STATUS, returns the bytes written into SYS_OBJECT_STATUSES for object 201, so
    // the view brings that status in by object ID.
    EXPECT_EQ(station[0][12].AsString(), std::string("\x03\x00\x00\x00\x00", 5));

    // The controller 202 is written before the node, because the node names it as its
    // CONTROLLER_ID.
    RunWrite("UPDATE OR INSERT INTO   VW_OW_CONTROLLERS (ID, NAME, ENABLED, DESCRIPTION, COM_TYPE, COM_ADDRESS, "
             "COM_TIMEOUT, COM_PASSWORD, ENCRYPTION, ENCRYPTION_KEY) VALUES   (:ID, :NAME, :ENABLED, :DESCRIPTION, "
             ":COM_TYPE, :COM_ADDRESS, :COM_TIMEOUT, :COM_PASSWORD, :ENCRYPTION, :ENCRYPTION_KEY) MATCHING   (ID)",
             {{"ID", Variant(int32_t(202))}, {"NAME", Variant("C")}, {"ENABLED", Variant(true)},
              {"DESCRIPTION", Variant::Null()}, {"COM_TYPE", Variant(int32_t(1))},
              {"COM_ADDRESS", Variant("10.0.0.2:10001")}, {"COM_TIMEOUT", Variant::Byte(15)},
              {"COM_PASSWORD", Variant("pw")}, {"ENCRYPTION", Variant(true)}, {"ENCRYPTION_KEY", Variant::Null()}});
    RunWrite("UPDATE OR INSERT INTO   VW_OW_NODES (ID, NAME, ENABLED, DESCRIPTION, CONTROLLER_ID, ROM,   VALUE_MIN, "
             "VALUE_MAX, ALARM, UNIT, POLLING_INTERVAL, LOG_MODE,   THRESHOLD, LOG_SCHEDULE, TRIGGER_LIMIT) VALUES   "
             "(:ID, :NAME, :ENABLED, :DESCRIPTION, :CONTROLLER_ID, :ROM,   :VALUE_MIN, :VALUE_MAX, :ALARM, :UNIT, "
             ":POLLING_INTERVAL, :LOG_MODE,   :THRESHOLD, :LOG_SCHEDULE, :TRIGGER_LIMIT) MATCHING   (ID)",
             {{"ID", Variant(int32_t(203))}, {"NAME", Variant("N")}, {"ENABLED", Variant(false)},
              {"DESCRIPTION", Variant("d")}, {"CONTROLLER_ID", Variant(int32_t(202))},
              {"ROM", Variant("28FF000000000001")}, {"VALUE_MIN", Variant::Null()}, {"VALUE_MAX", Variant(40.0)},
              {"ALARM", Variant(false)}, {"UNIT", Variant("C")}, {"POLLING_INTERVAL", Variant::Word(5)},
              {"LOG_MODE", Variant::Byte(3)}, {"THRESHOLD", Variant(0.5)}, {"LOG_SCHEDULE", Variant("0 0 * * * *")},
              {"TRIGGER_LIMIT", Variant::Null()}});
    RunWrite("UPDATE OR INSERT INTO   VW_SYNC_SYSTEMS (ID, NAME, ENABLED, HOST, PORT, INTERVAL, PASSWD, DEPARTMENT_ID, "
             "COLOR) VALUES   (:ID, :NAME, :ENABLED, :HOST, :PORT, :INTERVAL, :PASSWD, :DEPARTMENT_ID, :COLOR) "
             "MATCHING   (ID)",
             {{"ID", Variant(int32_t(204))}, {"NAME", Variant("S")}, {"ENABLED", Variant(true)},
              {"HOST", Variant("localhost")}, {"PORT", Variant(int32_t(4702))}, {"INTERVAL", Variant::Word(1)},
              {"PASSWD", Variant("")}, {"DEPARTMENT_ID", Variant::Null()}, {"COLOR", Variant(int32_t(0xFF00))}});
    auto node = ReadAll("SELECT   ID,   NAME,   ENABLED,   DESCRIPTION,   CONTROLLER_ID,   ROM,   VALUE_MIN,   "
                        "VALUE_MAX,   ALARM,   UNIT,   POLLING_INTERVAL,   LOG_MODE,   THRESHOLD,   LOG_SCHEDULE,   "
                        "TRIGGER_LIMIT FROM   VW_OW_NODES WHERE   ID = :ID",
                        {{"ID", Variant(int32_t(203))}});
    ASSERT_EQ(node.size(), 1u);
    // Indexes follow the select list: 2 is ENABLED, 6 is VALUE_MIN (bound NULL), 7 is VALUE_MAX
    // and 11 is LOG_MODE (bound as Byte 3).
    EXPECT_FALSE(node[0][2].AsBoolean());
    EXPECT_TRUE(node[0][6].IsNull());
    EXPECT_DOUBLE_EQ(node[0][7].AsDouble(), 40.0);
    EXPECT_EQ(node[0][11].AsInt64(), 3);
    auto sync = ReadAll("SELECT   ID,   NAME,   ENABLED,   HOST,   PORT,   PASSWD,   INTERVAL,   DEPARTMENT_ID,   COLOR "
                        "FROM   VW_SYNC_SYSTEMS WHERE   ID = :ID",
                        {{"ID", Variant(int32_t(204))}});
    ASSERT_EQ(sync.size(), 1u);
    // Index 8 is COLOR. 0xFF00 (65280) comes back unchanged through the view.
    EXPECT_EQ(sync[0][8].AsInt64(), 0xFF00);

    // Node 203 is deleted before controller 202, which it refers to.
    const std::pair<const char*, int32_t> deletes[] = {{"DELETE FROM VW_PA_LIGHT_CLIENTS WHERE ID = :ID", 201},
                                                       {"DELETE FROM VW_OW_NODES WHERE ID = :ID", 203},
                                                       {"DELETE FROM VW_OW_CONTROLLERS WHERE ID = :ID", 202},
                                                       {"DELETE FROM VW_SYNC_SYSTEMS WHERE ID = :ID", 204}};
    for (const auto& [sql, id] : deletes) RunWrite(sql, {{"ID", Variant(id)}});
    // On a fresh database these four are the only objects. A count of 0 shows that deleting
    // through each view also removes its SYS_OBJECTS row.
    EXPECT_EQ(ReadAll("SELECT COUNT(*) FROM SYS_OBJECTS")[0][0].AsInt64(), 0);
}

TEST_F(InstallationStatementsTest, ReadingsAndSessionContext) {
    // The first pass sends a double with a NULL flag, the second an integer with a Byte flag. The
    // lower-case :names and binding names show that case is not significant.
    for (int i = 0; i < 2; ++i)
        RunWrite("execute procedure pr_ow_read(:node_id, :value, :flag, :scheduled)",
                 {{"node_id", Variant(int32_t(203))}, {"value", i == 0 ? Variant(21.5) : Variant(int32_t(7))},
                  {"flag", i == 0 ? Variant::Null() : Variant::Byte(2)},
                  {"scheduled", Variant::Of(varSmallint, 0)}});
    // Exactly two readings are expected, so OW_READINGS starts empty. Ordering by ID puts them in
    // insert order.
    auto readings = ReadAll("SELECT READ_VALUE, FLAG FROM OW_READINGS ORDER BY ID");
    ASSERT_EQ(readings.size(), 2u);
    EXPECT_DOUBLE_EQ(readings[0][0].AsDouble(), 21.5);
    EXPECT_TRUE(readings[0][1].IsNull());
    EXPECT_EQ(readings[1][1].AsInt64(), 2);

    const std::string context = "select rdb$set_context('USER_SESSION', :VAR, :USER_ID) from rdb$database";
    // The select is run only to set the variable; its result is discarded.
    ReadAll(context, {{"VAR", Variant("USER_ID")}, {"USER_ID", Variant(int64_t(42))}});
    // The context lives in the attachment: another query sees it.
    auto seen = ReadAll("select rdb$get_context('USER_SESSION', 'USER_ID') from rdb$database");
    // rdb$get_context returns text, so the Int64 42 bound above reads back as "42".
    EXPECT_EQ(seen[0][0].AsString(), "42");
    // Setting the variable to NULL removes it, and a later get_context gives NULL.
    ReadAll(context, {{"VAR", Variant("USER_ID")}, {"USER_ID", Variant::Null()}});
    EXPECT_TRUE(ReadAll("select rdb$get_context('USER_SESSION', 'USER_ID') from rdb$database")[0][0].IsNull());

    // The procedure is prepared with PrepareQuery and committed by hand, which RunWrite would
    // otherwise do. The language code it receives is then read back from the LANGUAGE context
    // variable.
    TQueryPtr lang = PrepareQuery("EXECUTE PROCEDURE PR_LOAD_LANGUAGE(:IP_LANGUAGE)");
    lang->ParamByName("IP_LANGUAGE").SetValue(Variant("lt"));
    lang->ExecQuery();
    CommitTransaction(lang->Transaction());
    FreeQuery(lang, true);
    EXPECT_EQ(ReadAll("select rdb$get_context('USER_SESSION', 'LANGUAGE') from rdb$database")[0][0].AsString(), "lt");
}

}  // namespace
}  // namespace vorlak::dbtest
