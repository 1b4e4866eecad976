// What the services rely on in the installation database: the version rows,
// writable object views, the event-log procedure with its alarm rows, the
// trigger poll's join, the session context and the 1-Wire readings.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testdb/TestDatabaseSuite.h"

#ifdef VORLAK_HAVE_TCP_CHANNEL
#include "SocketChannel.h"
#endif

using vorlak::testdb::Row;

namespace {

// S turns a C string into a present optional value, and kNull stands for an SQL NULL, so every
// expected row below can be written column by column as text.
std::optional<std::string> S(const char* v) { return std::string(v); }
const std::optional<std::string> kNull = std::nullopt;

// The fixture adds nothing of its own; each test reaches the installation database through the
// suite's Db().
class SchemaTest : public vorlak::testdb::DatabaseSuite {};

TEST_F(SchemaTest, VersionRowsOfTheThreeServices) {
    // The ORDER BY gives the rows in the order 3, 8, 9. The IIF checks VAL_TS only for presence,
    // since its value changes from one build to the next.
    auto rows = Db().Query(
        "SELECT COMPONENT, VAR, CAST(VAL_DATE AS DATE), VAL_STR, VAL_BOOL, VAL_INT, "
        "IIF(VAL_TS IS NULL, 0, 1) FROM SYS_PROPERTIES ORDER BY COMPONENT");
    // Each service's version row carries only a date; the string, boolean and integer columns stay
    // NULL.
    EXPECT_EQ(rows, (std::vector<Row>{{S("3"), S("Database version"), S("2023-11-11"), kNull, kNull, kNull, S("1")},
                                      {S("8"), S("Database version"), S("2017-02-11"), kNull, kNull, kNull, S("1")},
                                      {S("9"), S("Database version"), S("2025-06-22"), kNull, kNull, kNull, S("1")}}));
    // Day numbers since 1899-12-30 as the services compare them.
    EXPECT_EQ(Db().Scalar("SELECT CAST(VAL_DATE AS DATE) - DATE '1899-12-30' FROM SYS_PROPERTIES WHERE COMPONENT = 8"),
              S("42777"));
    // A component number outside a byte is refused.
    EXPECT_THROW(Db().Execute("INSERT INTO SYS_PROPERTIES (COMPONENT, VAR) VALUES (256, 'x')"),
                 vorlak::testdb::DatabaseError);
}

// The two writes hit the same (COMPONENT, VAR) key. The second one passes NULL for VAL_BOOL, so
// the earlier 1 is overwritten instead of kept.
TEST_F(SchemaTest, SettingsWriteReplacesTheRowsValues) {
    Db().Execute("UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT) "
                 "VALUES(8, 'Alarm PGM ID', NULL, NULL, NULL, 1, NULL) MATCHING(COMPONENT, VAR)");
    Db().Execute("UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_STR, VAL_DATE, VAL_BLOB, VAL_BOOL, VAL_INT) "
                 "VALUES(8, 'Alarm PGM ID', NULL, NULL, NULL, NULL, 5) MATCHING(COMPONENT, VAR)");
    // A single row with VAL_BOOL NULL and VAL_INT 5 shows that the second write replaced the
    // first, column by column.
    EXPECT_EQ(Db().Query("SELECT VAL_BOOL, VAL_INT FROM SYS_PROPERTIES WHERE COMPONENT = 8 AND VAR = 'Alarm PGM ID'"),
              (std::vector<Row>{{kNull, S("5")}}));
}

// Each object view: insert through UPDATE OR INSERT, update the same id,
// read it back, delete it; the general object row goes with it.
struct ViewCase {
    // The view name is used both in the failure trace and to build the COUNT and DELETE
    // statements.
    const char* view;
    // The insert and the update use the same ID, so the update must change the existing row rather
    // than add a second one.
    const char* insert;
    const char* update;
    // Reads back the columns in the order of expected, which is not always the column order of the
    // insert.
    const char* select;
    // The first value is the row's ID; the delete loop reuses it.
    Row expected;
    // Written as "owner service:type name" and compared with SYS_OBJECTS in array order.
    const char* ownerAndType;
};

// The IDs 101 to 104 ascend in array order, so SYS_OBJECTS ordered by ID lines up with kViews. The
// node refers to controller 102, which comes earlier in the array. Floating values come back as
// text with a fixed number of digits, so -10 reads as "-10.00000000000000".
const ViewCase kViews[] = {
    {"VW_PA_LIGHT_CLIENTS",
     "UPDATE OR INSERT INTO VW_PA_LIGHT_CLIENTS (ID, NAME, ENABLED, DESCRIPTION, DEPARTMENT_ID, STATION_IDX, "
     "AUTO_STARTUP, CONFIRM_NEW_ALARM, STOP_SCREENSAVER, POPUP_ON_ALARM, PLAY_ALARM_SOUND, PREVENT_EXIT) "
     "VALUES (101, 'Station 1', 1, NULL, 7, 1, 1, 1, 1, 1, 1, 0) MATCHING (ID)",
     "UPDATE OR INSERT INTO VW_PA_LIGHT_CLIENTS (ID, NAME, ENABLED, DESCRIPTION, DEPARTMENT_ID, STATION_IDX, "
     "AUTO_STARTUP, CONFIRM_NEW_ALARM, STOP_SCREENSAVER, POPUP_ON_ALARM, PLAY_ALARM_SOUND, PREVENT_EXIT) "
     "VALUES (101, 'Station 2', 0, 'desk', NULL, 2, 0, 1, 0, 1, 0, 1) MATCHING (ID)",
     "SELECT ID, NAME, ENABLED, DESCRIPTION, DEPARTMENT_ID, STATION_IDX, AUTO_STARTUP, CONFIRM_NEW_ALARM, "
     "STOP_SCREENSAVER, POPUP_ON_ALARM, PLAY_ALARM_SOUND, PREVENT_EXIT, LAST_STATUS FROM VW_PA_LIGHT_CLIENTS "
     "WHERE ID = 101",
     {S("101"), S("Station 2"), S("0"), S("desk"), kNull, S("2"), S("0"), S("1"), S("0"), S("1"), S("0"), S("1"),
      S("st")},
     "8:LightClient"},
    {"VW_OW_CONTROLLERS",
     "UPDATE OR INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, DESCRIPTION, COM_TYPE, COM_ADDRESS, COM_TIMEOUT, "
     "COM_PASSWORD, ENCRYPTION, ENCRYPTION_KEY) VALUES (102, 'C', 1, NULL, 0, '1', NULL, NULL, 0, NULL) MATCHING (ID)",
     "UPDATE OR INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, DESCRIPTION, COM_TYPE, COM_ADDRESS, COM_TIMEOUT, "
     "COM_PASSWORD, ENCRYPTION, ENCRYPTION_KEY) VALUES (102, 'C2', 1, 'd', 1, 'host:10001', 15, 'pw', 1, 'key') "
     "MATCHING (ID)",
     "SELECT ID, NAME, ENABLED, DESCRIPTION, COM_TYPE, COM_ADDRESS, COM_PASSWORD, COM_TIMEOUT, ENCRYPTION, "
     "ENCRYPTION_KEY FROM VW_OW_CONTROLLERS WHERE ID = 102",
     {S("102"), S("C2"), S("1"), S("d"), S("1"), S("host:10001"), S("pw"), S("15"), S("1"), S("key")},
     "9:Controller"},
    {"VW_OW_NODES",
     "UPDATE OR INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, DESCRIPTION, CONTROLLER_ID, ROM, VALUE_MIN, VALUE_MAX, "
     "ALARM, UNIT, POLLING_INTERVAL, LOG_MODE, THRESHOLD, LOG_SCHEDULE, TRIGGER_LIMIT) VALUES (103, 'N', 1, NULL, "
     "102, '2800000000000000', NULL, NULL, 0, 'C', 5, 0, 0.5, NULL, NULL) MATCHING (ID)",
     "UPDATE OR INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, DESCRIPTION, CONTROLLER_ID, ROM, VALUE_MIN, VALUE_MAX, "
     "ALARM, UNIT, POLLING_INTERVAL, LOG_MODE, THRESHOLD, LOG_SCHEDULE, TRIGGER_LIMIT) VALUES (103, 'N2', 0, NULL, "
     "102, '28FF000000000001', -10, 40, 1, 'C', 65535, 3, 1, '0 */5 * * * *', 2) MATCHING (ID)",
     "SELECT ID, NAME, ENABLED, CONTROLLER_ID, ROM, VALUE_MIN, VALUE_MAX, ALARM, UNIT, POLLING_INTERVAL, LOG_MODE, "
     "THRESHOLD, LOG_SCHEDULE, TRIGGER_LIMIT FROM VW_OW_NODES WHERE ID = 103",
     {S("103"), S("N2"), S("0"), S("102"), S("28FF000000000001"), S("-10.00000000000000"), S("40.00000000000000"),
      S("1"), S("C"), S("65535"), S("3"), S("1.000000000000000"), S("0 */5 * * * *"), S("2")},
     "9:Node"},
    {"VW_SYNC_SYSTEMS",
     "UPDATE OR INSERT INTO VW_SYNC_SYSTEMS (ID, NAME, ENABLED, HOST, PORT, INTERVAL, PASSWD, DEPARTMENT_ID, COLOR) "
     "VALUES (104, 'S', 1, 'localhost', 4702, 1, NULL, NULL, NULL) MATCHING (ID)",
     "UPDATE OR INSERT INTO VW_SYNC_SYSTEMS (ID, NAME, ENABLED, HOST, PORT, INTERVAL, PASSWD, DEPARTMENT_ID, COLOR) "
     "VALUES (104, 'S2', 0, 'sync.local', 4800, 30, 'pw', 12, 255) MATCHING (ID)",
     "SELECT ID, NAME, ENABLED, HOST, PORT, PASSWD, INTERVAL, DEPARTMENT_ID, COLOR FROM VW_SYNC_SYSTEMS "
     "WHERE ID = 104",
     {S("104"), S("S2"), S("0"), S("sync.local"), S("4800"), S("pw"), S("30"), S("12"), S("255")},
     "3:System"},
};

// LAST_STATUS "st" in the station's expected row comes from the status row written first, not from
// the view's own insert.
TEST_F(SchemaTest, ObjectViewsAreWritableByUpdateOrInsert) {
    // A stored status shows through the station view.
    Db().Execute("UPDATE OR INSERT INTO SYS_OBJECT_STATUSES (OBJECT_ID, STATUS, CHANGE_TIME) "
                 "VALUES (101, 'st', 'NOW') MATCHING (OBJECT_ID)");
    // Each pass inserts a row, checks it is the only one in its view, updates the row and reads it
    // back.
    for (const auto& v : kViews) {
        SCOPED_TRACE(v.view);
        Db().Execute(v.insert);
        // A count of 1 also shows the view does not list rows of the kinds inserted in earlier
        // passes.
        EXPECT_EQ(Db().Scalar((std::string("SELECT COUNT(*) FROM ") + v.view).c_str()), S("1"));
        Db().Execute(v.update);
        // The expected row holds the updated values, so a write that kept the inserted values
        // would fail here.
        EXPECT_EQ(Db().Query(v.select), (std::vector<Row>{v.expected}));
    }
    // Each view shows only its own kind, and each row knows its owner.
    auto owners = Db().Query("SELECT OWNER_SERVICE_ID || ':' || TYPE_NAME FROM SYS_OBJECTS ORDER BY ID");
    // ASSERT rather than EXPECT, so the loop below never indexes past the end of owners.
    ASSERT_EQ(owners.size(), std::size(kViews));
    for (size_t i = 0; i < std::size(kViews); ++i) EXPECT_EQ(owners[i][0], S(kViews[i].ownerAndType));
    // The station index written through the view (2) is found in the base table PA_LIGHT_CLIENTS.
    EXPECT_EQ(Db().Scalar("SELECT MAX(STATION_IDX) FROM PA_LIGHT_CLIENTS"), S("2"));

    for (const auto& v : kViews) {
        SCOPED_TRACE(v.view);
        // Deletes by the ID taken from the expected row; value() is safe because that first column
        // is always set.
        Db().Execute(std::string("DELETE FROM ") + v.view + " WHERE ID = " + v.expected[0].value());
        EXPECT_EQ(Db().Scalar((std::string("SELECT COUNT(*) FROM ") + v.view).c_str()), S("0"));
    }
    // Deleting through the views also removes the general object rows.
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SYS_OBJECTS"), S("0"));
    // The status row for station 101 goes with it.
    EXPECT_EQ(Db().Scalar("SELECT COUNT(*) FROM SYS_OBJECT_STATUSES"), S("0"));
    // MAX over an empty table yields NULL, which confirms the station row is gone.
    EXPECT_EQ(Db().Scalar("SELECT MAX(STATION_IDX) FROM PA_LIGHT_CLIENTS"), kNull);
}

TEST_F(SchemaTest, LogEventWritesRowsAndAlarmRows) {
    // A generator step of 0 reads the current value without moving it.
    const std::string before = Db().Scalar("SELECT GEN_ID(GEN_LOG_ID, 0) FROM RDB$DATABASE").value();
    // 250 characters, longer than the 200 that the stored text keeps.
    std::string longText(250, 'x');
    // The arguments run: component, user, target user, time, priority, event code, object, parent
    // object, text, further texts, and last a flag. Here the time is NULL and the flag is 1.
    auto alarm = Db().Query("EXECUTE PROCEDURE PR_LOG_EVENT(8, -1, NULL, NULL, NULL, 9700, 101, 7, '" + longText +
                            "', NULL, NULL, NULL, NULL, 1)");
    // This call also passes flag 1, yet no ALARMS row is expected for it, so the flag alone does
    // not create an alarm row.
    auto message = Db().Query("EXECUTE PROCEDURE PR_LOG_EVENT(8, 5, 6, '2024-01-02 03:04:05', 2, 11, NULL, NULL, "
                              "'text', NULL, NULL, NULL, NULL, 1)");
    auto alarmWithoutFlag = Db().Query(
        "EXECUTE PROCEDURE PR_LOG_EVENT(8, -1, NULL, NULL, NULL, 9700, NULL, NULL, 'a', NULL, NULL, NULL, NULL, 0)");
    ASSERT_EQ(alarm.size(), 1u);
    ASSERT_EQ(message.size(), 1u);
    // Each call returns one row whose first column is the new LOG ID. With a generator at N, the
    // three calls get N+1, N+2 and N+3.
    const long long first = std::stoll(alarm[0][0].value());
    EXPECT_EQ(first, std::stoll(before) + 1);
    EXPECT_EQ(std::stoll(message[0][0].value()), first + 1);
    EXPECT_EQ(std::stoll(alarmWithoutFlag[0][0].value()), first + 2);
    // After three calls the generator stands at the last ID handed out, which is first+2.
    EXPECT_EQ(Db().Scalar("SELECT GEN_ID(GEN_LOG_ID, 0) FROM RDB$DATABASE"), S(std::to_string(first + 2).c_str()));

    // Only the alarm event with the flag gets an ALARMS row.
    EXPECT_EQ(Db().Query("SELECT EVENT_ID, ACCEPT_USER_ID FROM ALARMS"),
              (std::vector<Row>{{S(std::to_string(first).c_str()), kNull}}));
    // Stored values: the long text cut to 200, an empty time is now.
    EXPECT_EQ(Db().Query("SELECT COMPONENT_ID, USER_ID, TARGET_USER_ID, PRIORITY, EVENT_CODE, OBJECT_ID, "
                         "PARENT_OBJECT_ID, CHAR_LENGTH(PARAM1), PARAM2, "
                         "IIF(LOG_TIME > CURRENT_TIMESTAMP - 1, 1, 0) FROM LOG WHERE ID = " +
                         std::to_string(first)),
              (std::vector<Row>{{S("8"), S("-1"), kNull, kNull, S("9700"), S("101"), S("7"), S("200"), kNull, S("1")}}));
    // An explicit time is stored as given and reads back with four fractional digits.
    EXPECT_EQ(Db().Query("SELECT USER_ID, TARGET_USER_ID, PRIORITY, CAST(LOG_TIME AS VARCHAR(30)), PARAM1 FROM LOG WHERE ID = " +
                         std::to_string(first + 1)),
              (std::vector<Row>{{S("5"), S("6"), S("2"), S("2024-01-02 03:04:05.0000"), S("text")}}));

    // Acceptance: the alarm poll reads ACCEPT_USER_ID; the time is filled in.
    Db().Execute("UPDATE ALARMS SET ACCEPT_USER_ID = 77 WHERE EVENT_ID = " + std::to_string(first));
    // The UPDATE sets only ACCEPT_USER_ID, so a non-NULL ACCEPT_TIME shows the time was filled in
    // by the database.
    EXPECT_EQ(Db().Query("SELECT ACCEPT_USER_ID, IIF(ACCEPT_TIME IS NULL, 0, 1) FROM ALARMS WHERE EVENT_ID = " +
                         std::to_string(first)),
              (std::vector<Row>{{S("77"), S("1")}}));
}

TEST_F(SchemaTest, TriggerPollJoinMatchesEnabledTriggers) {
    // Three triggers for event 500: one for any object, one for object 42 only, and one disabled.
    Db().Execute("INSERT INTO PA_TRIGGERS (NAME, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
                 "VALUES ('any', 1, 500, NULL, 'any object')");
    Db().Execute("INSERT INTO PA_TRIGGERS (NAME, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
                 "VALUES ('obj', 1, 500, 42, 'object 42=details')");
    Db().Execute("INSERT INTO PA_TRIGGERS (NAME, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
                 "VALUES ('off', 0, 500, NULL, 'disabled')");
    // Only events logged after this mark are joined, so earlier LOG rows cannot add matches.
    const std::string mark = Db().Scalar("SELECT GEN_ID(GEN_LOG_ID, 0) FROM RDB$DATABASE").value();
    // Event 500 on object 42 matches both enabled triggers.
    Db().Query("EXECUTE PROCEDURE PR_LOG_EVENT(9, -1, NULL, NULL, NULL, 500, 42, NULL, NULL, NULL, NULL, NULL, NULL, 1)");
    // Object 43 matches only the trigger with a NULL object.
    Db().Query("EXECUTE PROCEDURE PR_LOG_EVENT(9, -1, NULL, NULL, NULL, 500, 43, NULL, NULL, NULL, NULL, NULL, NULL, 1)");
    // Event 501 has no trigger, so it adds no row.
    Db().Query("EXECUTE PROCEDURE PR_LOG_EVENT(9, -1, NULL, NULL, NULL, 501, 42, NULL, NULL, NULL, NULL, NULL, NULL, 1)");
    auto messages = Db().Query(
        "SELECT   PT.ALARM_MESSAGE FROM   LOG L   JOIN PA_TRIGGERS PT ON PT.ENABLED = 1 AND PT.EVENT_CODE = "
        "L.EVENT_CODE AND ((PT.OBJECT_ID IS NULL) OR (PT.OBJECT_ID = L.OBJECT_ID)) WHERE   L.ID > " +
        mark + " ORDER BY   L.ID, PT.ID");
    // The rows are ordered by event, then by trigger ID. The any-object trigger was inserted
    // first, so it comes before the object-42 trigger for the first event.
    EXPECT_EQ(messages, (std::vector<Row>{{S("any object")}, {S("object 42=details")}, {S("any object")}}));
}

TEST_F(SchemaTest, TriggerChangesRecordTheCallingUser) {
    // Stores USER_ID 31 in the session context; the trigger on PA_TRIGGERS copies it into
    // CHANGED_BY_USER_ID.
    Db().Query("SELECT RDB$SET_CONTEXT('USER_SESSION', 'USER_ID', 31) FROM RDB$DATABASE");
    auto id = Db().Query("INSERT INTO PA_TRIGGERS (NAME, DESCRIPTION, ENABLED, EVENT_CODE, OBJECT_ID, ALARM_MESSAGE) "
                         "VALUES ('t', NULL, 1, 1, NULL, 'm') RETURNING ID");
    ASSERT_EQ(id.size(), 1u);
    EXPECT_EQ(Db().Scalar("SELECT CHANGED_BY_USER_ID FROM PA_TRIGGERS WHERE ID = " + id[0][0].value()), S("31"));
    // Cleared context (the command is over) and a value that is no number.
    Db().Query("SELECT RDB$SET_CONTEXT('USER_SESSION', 'USER_ID', NULL) FROM RDB$DATABASE");
    // With the context cleared, the update still succeeds and records NULL.
    Db().Execute("UPDATE PA_TRIGGERS SET NAME = 'u' WHERE ID = " + id[0][0].value());
    EXPECT_EQ(Db().Scalar("SELECT CHANGED_BY_USER_ID FROM PA_TRIGGERS WHERE ID = " + id[0][0].value()), kNull);
    Db().Query("SELECT RDB$SET_CONTEXT('USER_SESSION', 'USER_ID', 'abc') FROM RDB$DATABASE");
    // Non-numeric text in the context also gives NULL instead of making the update fail.
    Db().Execute("UPDATE PA_TRIGGERS SET NAME = 'v' WHERE ID = " + id[0][0].value());
    EXPECT_EQ(Db().Scalar("SELECT CHANGED_BY_USER_ID FROM PA_TRIGGERS WHERE ID = " + id[0][0].value()), kNull);
}

TEST_F(SchemaTest, LanguageUsersAndReadings) {
    // The procedure leaves the language code in the session context, where the query below reads
    // it.
    Db().Execute("EXECUTE PROCEDURE PR_LOAD_LANGUAGE('lt')");
    EXPECT_EQ(Db().Scalar("SELECT RDB$GET_CONTEXT('USER_SESSION', 'LANGUAGE') FROM RDB$DATABASE"), S("lt"));

    Db().Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, DEPARTMENT_ID, VALID) VALUES (1, '100', 'A', 5, 1)");
    Db().Execute("INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, DEPARTMENT_ID, VALID) VALUES (2, '200', 'B', NULL, 0)");
    // The lookup by employee number returns ID, department and name, but only for a valid user.
    EXPECT_EQ(Db().Query("select u.id, u.department_id, u.fullname from users u where u.valid = 1 and "
                         "u.employee_number = '100'"),
              (std::vector<Row>{{S("1"), S("5"), S("A")}}));
    // User 200 exists but has VALID 0, so the same lookup returns no row.
    EXPECT_EQ(Db().Query("select u.id from users u where u.valid = 1 and u.employee_number = '200'"),
              std::vector<Row>{});

    // The arguments are node, value, flag and a scheduled marker, as the SELECT below lists them.
    // Here the flag is NULL.
    Db().Execute("execute procedure pr_ow_read(103, 21.5, NULL, 0)");
    Db().Execute("execute procedure pr_ow_read(103, 7, 2, 1)");
    // Ordered by ID, the readings come back in call order. 21.5 is shown with the fixed-digit
    // formatting of floating columns.
    EXPECT_EQ(Db().Query("SELECT NODE_ID, READ_VALUE, FLAG, SCHEDULED FROM OW_READINGS ORDER BY ID"),
              (std::vector<Row>{{S("103"), S("21.50000000000000"), kNull, S("0")},
                                {S("103"), S("7.000000000000000"), S("2"), S("1")}}));
}

// The 1-Wire columns hold what the service stores and reads back in the kind
// it expects: the trigger limit as a whole number (the node refuses a
// fractional kind, so a DOUBLE column would refuse every stored limit at the
// next load), and every key text the TCP channel takes for an AES-256 key.
TEST_F(SchemaTest, OneWireTriggerLimitAndKeyColumns) {
    // Column types as the client library reports them: 8 = INTEGER, 37 = VARCHAR.
    auto type = [&](const char* view, const char* column) {
        // For one column of a table or view, returns its type code, scale and character length
        // from the system tables.
        return Db().Query(std::string("SELECT F.RDB$FIELD_TYPE, F.RDB$FIELD_SCALE, F.RDB$CHARACTER_LENGTH "
                                      "FROM RDB$RELATION_FIELDS RF JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = "
                                      "RF.RDB$FIELD_SOURCE WHERE RF.RDB$RELATION_NAME = '") +
                          view + "' AND RF.RDB$FIELD_NAME = '" + column + "'");
    };
    for (const char* view : {"OW_NODES", "VW_OW_NODES"}) {
        SCOPED_TRACE(view);
        // Type 8 with scale 0 and no character length, both in the base table and through the
        // view.
        EXPECT_EQ(type(view, "TRIGGER_LIMIT"), (std::vector<Row>{{S("8"), S("0"), kNull}}));
    }

    // The statement stops just before the TRIGGER_LIMIT value, which each pass of the loop
    // appends.
    const char* node =
        "UPDATE OR INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, DESCRIPTION, CONTROLLER_ID, ROM, VALUE_MIN, "
        "VALUE_MAX, ALARM, UNIT, POLLING_INTERVAL, LOG_MODE, THRESHOLD, LOG_SCHEDULE, TRIGGER_LIMIT) VALUES (201, "
        "'N', 1, NULL, 200, '2800000000000000', NULL, NULL, 0, NULL, 5, 0, 0, NULL, ";
    // All three passes upsert node 201, so each read sees the last value written, including a NULL
    // limit.
    for (const char* limit : {"1", "1440", "NULL"}) {
        SCOPED_TRACE(limit);
        Db().Execute(std::string(node) + limit + ") MATCHING (ID)");
        const std::string text = limit;
        EXPECT_EQ(Db().Scalar("SELECT TRIGGER_LIMIT FROM VW_OW_NODES WHERE ID = 201"),
                  text == "NULL" ? kNull : S(limit));
    }

    // Key texts: 32 pairs with "-" (95 characters), with another separator,
    // and the longest text that still gives 32 bytes (two more characters).
    std::string key95;
    // Builds 32 two-digit hex pairs joined by "-": 32 × 2 + 31 = 95 characters.
    for (int i = 0; i < 32; ++i) {
        static const char* hex = "0123456789ABCDEF";
        if (i > 0) key95 += '-';
        // The digits vary with i; the checks below depend only on the text's shape and length.
        key95 += hex[(i * 7 + 1) / 16 % 16];
        key95 += hex[(i * 7 + 1) % 16];
    }
    ASSERT_EQ(key95.size(), 95u);
    std::string key95colon = key95;
    // The separators sit at positions 2, 5, 8 and so on, every third character. Each one is
    // replaced by ":".
    for (size_t i = 2; i < key95colon.size(); i += 3) key95colon[i] = ':';
    // Two more characters give 97, the longest text the comment above allows.
    const std::string key97 = key95 + "-F";
    // The column's length of 97 is exactly the length of key97.
    EXPECT_EQ(type("VW_OW_CONTROLLERS", "ENCRYPTION_KEY")[0][2], S("97"));
#ifdef VORLAK_HAVE_TCP_CHANNEL
    // The channel's own parser agrees: each of these is an AES-256 key, and
    // one character more is refused.
    for (const auto& k : {key95, key95colon, key97}) EXPECT_EQ(vorlak::TTCPChannel::KeyTextToBytes(k).size(), 32u) << k;
    // A 98-character text is refused by the parser.
    EXPECT_ANY_THROW(vorlak::TTCPChannel::KeyTextToBytes(key97 + "0"));
#endif
    // Each key text is upserted into controller 200 and must read back unchanged, so none is cut
    // short by the column.
    for (const auto& k : {key95, key95colon, key97}) {
        SCOPED_TRACE(k);
        Db().Execute(
            "UPDATE OR INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, DESCRIPTION, COM_TYPE, COM_ADDRESS, "
            "COM_TIMEOUT, COM_PASSWORD, ENCRYPTION, ENCRYPTION_KEY) VALUES (200, 'C', 1, NULL, 1, 'h:1', 15, NULL, 1, '" +
            k + "') MATCHING (ID)");
        EXPECT_EQ(Db().Scalar("SELECT ENCRYPTION_KEY FROM VW_OW_CONTROLLERS WHERE ID = 200"), S(k.c_str()));
    }
    // Removes the node and the controller written by this test.
    Db().Execute("DELETE FROM VW_OW_NODES WHERE ID = 201");
    Db().Execute("DELETE FROM VW_OW_CONTROLLERS WHERE ID = 200");
}

TEST_F(SchemaTest, AreaDrawingsAndGenerators) {
    // The drawing data and its version number are stored together and read back as written.
    Db().Execute("INSERT INTO SYS_AREAS (OBJECT_ID, NAME, DRAWING_DATA, DRAWING_VERSION) VALUES (5, 'A', 'PNG', 3)");
    EXPECT_EQ(Db().Query("SELECT DRAWING_DATA, DRAWING_VERSION FROM SYS_AREAS WHERE OBJECT_ID = 5"),
              (std::vector<Row>{{S("PNG"), S("3")}}));
    // A step of 1 advances the generator and returns the new value, so two calls in a row differ
    // by exactly 1.
    auto a = std::stoll(Db().Scalar("select gen_id(GEN_SYS_OBJECTS_ID, 1) from rdb$database").value());
    auto b = std::stoll(Db().Scalar("select gen_id(GEN_SYS_OBJECTS_ID, 1) from rdb$database").value());
    EXPECT_EQ(b, a + 1);
    // Above every service number: a service's own object has its number as id.
    EXPECT_GT(a, 255);
}

}  // namespace
