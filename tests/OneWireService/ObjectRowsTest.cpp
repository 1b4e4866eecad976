// Reading controller and node rows from the views of a fresh database on the
// real server: NULL columns, out-of-range values and what each row gives.
#include "ServerController.h"

#include <gtest/gtest.h>

#include "Ds2480bSim.h"
#include "OwTestSupport.h"

namespace vorlak {
namespace {

// Each test inserts rows through the database views, then loads objects by id through the shared
// handle_; TearDown frees the grp_load_objects queries before the base suite's own teardown runs.
class ObjectRows : public owtest::OwDatabaseSuite {
protected:
    void TearDown() override {
        FreeQueries("grp_load_objects");
        OwDatabaseSuite::TearDown();
    }
    // Default-constructed, and passed to every LoadFromDB call in a test, so all cases of one test
    // share it.
    TQueryHandle handle_;
};

TEST_F(ObjectRows, NodeRows) {
    const std::string rom = sim::RomHex(sim::MakeRom(0x28, 77));
    // Each case inserts one node row with only the listed columns; loads says whether LoadFromDB
    // must succeed or throw, and check, when set, inspects the loaded node.
    struct Case {
        const char* what;
        std::string columns, values;
        bool loads;
        std::function<void(TServerNode&)> check;
    } cases[] = {
        {"only the required columns", "ROM", "'" + rom + "'", true,
         [](TServerNode& n) {
             EXPECT_EQ(n.ControllerId(), 0);
             // With POLLING_INTERVAL absent, the node loads with an interval of 5.
             EXPECT_EQ(n.PollingInterval(), 5);
             EXPECT_TRUE(n.ValueMin().IsNull());
             EXPECT_EQ(n.LogSchedule(), "");
             EXPECT_TRUE(n.TriggerLimit().IsNull());
             EXPECT_EQ(n.StatusFlags(), nsEnabled);  // enabled: flag 1 before the first poll
         }},
        {"every column", "ROM, CONTROLLER_ID, VALUE_MIN, VALUE_MAX, ALARM, UNIT, POLLING_INTERVAL, LOG_MODE, "
                         "THRESHOLD, LOG_SCHEDULE, TRIGGER_LIMIT, ENABLED",
         "'" + rom + "', 4, -10.5, 40, 1, 'C', 60, 3, 0.5, '0 * * * *', 30, 0", true,
         [](TServerNode& n) {
             EXPECT_EQ(n.ControllerId(), 4);
             EXPECT_EQ(n.ValueMin().AsDouble(), -10.5);
             EXPECT_EQ(n.ValueMax().AsDouble(), 40.0);
             EXPECT_TRUE(n.Alarm());
             EXPECT_EQ(n.Unit(), "C");
             EXPECT_EQ(n.PollingInterval(), 60);
             EXPECT_EQ(n.LogMode(), 3);
             EXPECT_EQ(n.Threshold(), 0.5);
             // TRIGGER_LIMIT keeps its integer type rather than being widened to a double.
             EXPECT_EQ(n.TriggerLimit().Type(), varInteger);
             EXPECT_EQ(n.TriggerLimit().AsInteger(), 30);
             EXPECT_FALSE(n.Enabled());
             EXPECT_EQ(n.StatusFlags(), nsOutOfLimits);  // a lower limit and no reading yet
         }},
        {"ROM NULL", "UNIT", "'x'", false, nullptr},
        {"ROM of 15", "ROM", "'" + rom.substr(0, 15) + "'", false, nullptr},
        {"ROM with a bad CRC", "ROM", "'" + rom.substr(0, 15) + (rom[15] == '0' ? "1" : "0") + "'", true,
         [](TServerNode& n) {
             // The corrupted ROM still loads, unlike the 15-character one, but the node comes up
             // disabled, with nsBadCrc as its only flag.
             EXPECT_FALSE(n.Enabled());
             EXPECT_EQ(n.StatusFlags(), nsBadCrc);
         }},
        {"interval -1", "ROM, POLLING_INTERVAL", "'" + rom + "', -1", false, nullptr},
        {"interval 70000", "ROM, POLLING_INTERVAL", "'" + rom + "', 70000", false, nullptr},
        {"log mode 300", "ROM, LOG_MODE", "'" + rom + "', 300", false, nullptr},
        {"read limit 0", "ROM, TRIGGER_LIMIT", "'" + rom + "', 0", false, nullptr},
        {"read limit 1441", "ROM, TRIGGER_LIMIT", "'" + rom + "', 1441", false, nullptr},
        {"read limit 1440", "ROM, TRIGGER_LIMIT", "'" + rom + "', 1440", true, nullptr},
        {"a plan that does not parse, not installed (log mode 0)", "ROM, LOG_SCHEDULE", "'" + rom + "', '99 * * * *'",
         true,
         [](TServerNode& n) {
             // An unparsable plan is kept as text; with LOG_MODE 0 no schedule event is made,
             // while the same plan with LOG_MODE 3 makes the load throw.
             EXPECT_EQ(n.LogSchedule(), "99 * * * *");
             EXPECT_FALSE(n.HasScheduleEvent());
         }},
        {"a plan that does not parse, installed (log mode 3)", "ROM, LOG_MODE, LOG_SCHEDULE",
         "'" + rom + "', 3, '99 * * * *'", false, nullptr},
    };
    // The id is incremented before each insert, so the rows get ids 1001, 1002 and so on, one per
    // case, and never clash.
    int id = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        // The columns and values are spliced into the SQL as written, so the string values carry
        // their own quotes.
        Db().Execute("INSERT INTO VW_OW_NODES (ID, NAME, " + c.columns + ") VALUES (" + std::to_string(id) + ", 'n', " +
                     c.values + ")");
        auto n = TCustomSysObject::CreateLocalStatus<TServerNode>();
        n->SetId(id);
        if (c.loads) {
            ASSERT_TRUE(n->LoadFromDB(handle_));
            if (c.check) c.check(*n);
        } else {
            // Rejected rows throw rather than return false.
            EXPECT_ANY_THROW(n->LoadFromDB(handle_));
        }
    }
    auto missing = TCustomSysObject::CreateLocalStatus<TServerNode>();
    missing->SetId(99999);
    // A missing id is not an error: the load returns false.
    EXPECT_FALSE(missing->LoadFromDB(handle_));
}

TEST_F(ObjectRows, ControllerRows) {
    Db().Execute("INSERT INTO VW_OW_CONTROLLERS (ID, NAME) VALUES (1, 'a')");
    Db().Execute("INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, COM_TYPE, COM_ADDRESS, COM_PASSWORD, COM_TIMEOUT, "
                 "ENCRYPTION, ENCRYPTION_KEY) VALUES (2, 'b', 1, 1, 'h:5', 'pw', 255, 1, '01-02')");
    Db().Execute("INSERT INTO VW_OW_CONTROLLERS (ID, NAME, COM_TIMEOUT) VALUES (3, 'c', 300)");
    auto a = TCustomSysObject::CreateLocalStatus<TServerController>();
    a->SetId(1);
    ASSERT_TRUE(a->LoadFromDB(handle_));
    // A NULL COM_TIMEOUT loads as 15, and a NULL COM_TYPE loads as 0.
    EXPECT_EQ(a->ComTimeout(), 15);  // NULL
    EXPECT_EQ(a->EncryptionKey(), "");
    EXPECT_EQ(a->ComType(), 0);
    auto b = TCustomSysObject::CreateLocalStatus<TServerController>();
    b->SetId(2);
    ASSERT_TRUE(b->LoadFromDB(handle_));
    EXPECT_TRUE(b->Enabled());
    EXPECT_EQ(b->ComAddress(), "h:5");
    EXPECT_EQ(b->ComPassword(), "pw");
    // 255 is the largest timeout a byte holds; in milliseconds that is 255000, which
    // EffectiveReadTimeout caps at 65000.
    EXPECT_EQ(b->ComTimeout(), 255);
    EXPECT_EQ(b->EffectiveReadTimeout(), 65000u);  // what a channel can wait
    EXPECT_TRUE(b->Encryption());
    EXPECT_EQ(b->EncryptionKey(), "01-02");
    auto c = TCustomSysObject::CreateLocalStatus<TServerController>();
    c->SetId(3);
    // Controller 3 has a COM_TIMEOUT of 300, and its load throws.
    EXPECT_ANY_THROW(c->LoadFromDB(handle_));  // does not fit its byte
}

}  // namespace
}  // namespace vorlak
