// The stop of the panic alarm data module while the Paradox panel never
// answers: the service thread waits for the core alarm's "PGMOverride", a
// desktop thread's alarm waits behind it for the output, and the alarm rows
// of both are queued (the service thread, which writes them, is the one
// waiting). The stop ends every wait, joins the desktop threads and writes
// the rows, within its bound.
#include "DesktopFixture.h"

#include "PanicObjects.h"

namespace vorlak::desktoptest {
namespace {

class PanelNeverAnswers : public DesktopService {
protected:
    TCoreObjects Installation() {
        TCoreObjects o;
        o.Station(100, 12);
        o.Station(101, 13);
        o.Paradox(true);
        return o;
    }
    size_t PgmOverrides() {
        size_t n = 0;
        for (auto& c : panel_.Commands()) n += c.name == "PGMOverride";
        return n;
    }
    // Alarm texts queued for the connection of this client id, taken out.
    size_t TakeAlarms(const std::string& clientId, const std::string& text) {
        size_t n = 0;
        auto c = Context(clientId);
        TClientMessage m;
        while (c && c->TakeMessage(m)) n += m.Code == cmAlarm && m.Payload == text;
        return n;
    }
    size_t Rows(const std::string& text) {
        return Db().Query("SELECT ID FROM LOG WHERE EVENT_CODE = 9700 AND PARAM1 = '" + text + "'").size();
    }

    corepeer::ParadoxStandIn panel_;
};

TEST_F(PanelNeverAnswers, StopEndsTheWaitsJoinsTheClientsAndWritesTheAlarmRows) {
    Db().Execute(
        "UPDATE OR INSERT INTO SYS_PROPERTIES(COMPONENT, VAR, VAL_INT) VALUES(8, 'Alarm PGM ID', 5) "
        "MATCHING(COMPONENT, VAR)");
    panel_.SetMode(corepeer::ParadoxStandIn::Never);
    panel_.Attach(peer_);
    StartService(Installation());
    module_->StopWaitMs = 2000;  // the test's clients do not poll for their 205
    auto a = LoggedIn("12");
    auto b = LoggedIn("13");

    // The core's alarm: the service thread waits for the panel.
    ASSERT_TRUE(peer_.PushCommand(0, 7, "AlarmTrigger", corepeer::AlarmTriggerParams(-1, "Gas leak")));
    ASSERT_TRUE(peer_.WaitFor([&] { return PgmOverrides() == 1; }, 10000)) << "the output switch was not asked for";
    // A desktop alarm: queued to the clients, its switch waits behind the first.
    ASSERT_TRUE(b->SendLine("Alarm Second alarm"));
    size_t seen = 0;
    ASSERT_TRUE(WaitFor([&] { return (seen += TakeAlarms("12", "Second alarm")) > 0; }, 15000));
    EXPECT_EQ(PgmOverrides(), 1u);

    std::atomic<bool> stopped{false};
    module_->ServiceClient.Stop();
    std::thread joiner([&] {
        runner_.join();
        stopped = true;
    });
    bool ended = WaitFor([&] { return stopped.load(); }, 30000);
    if (!ended) peer_.CloseAbruptly();  // only so that the test can end: the core's loss ends the waits
    joiner.join();
    ASSERT_TRUE(ended) << "the stop waited for the panel";

    // Both alarm rows were written before the database went.
    EXPECT_EQ(Rows("Gas leak"), 1u);
    EXPECT_EQ(Rows("Second alarm"), 1u);
    // The desktop raiser was answered (its output switch failed), not left hanging.
    std::vector<std::string> r = b->ReadReply(15000);
    EXPECT_FALSE(r.empty());
}

}  // namespace
}  // namespace vorlak::desktoptest
