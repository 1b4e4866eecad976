// The conversation with a synchronization client over real loopback sockets,
// against scripted clients; what the service writes is checked against bytes
// written by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Foundation/CodePage.h"
#include "Sync/Synchronizer.h"
#include "SyncClientPeer.h"
#include "SyncTestSupport.h"
#include "testutil/HexBytes.h"

using namespace vorlak;
using namespace synctest;
using vorlak::testutil::Hex;
using namespace std::chrono_literals;
using syncpeer::ReplyScript;

namespace {

// Builds a server-side sync system aimed at the loopback port. The default id 7 and password "pw"
// are what the first test expects on the wire: the password as the 4-byte little-endian length 2
// followed by its two bytes, and the id as 07 00 00 00 ahead of the configuration text.
TSysObjectPtr<TServerSyncSystem> System(uint16_t port, int32_t id = 7, const std::string& password = "pw") {
    auto s = TCustomSysObject::CreateLocalStatus<TServerSyncSystem>();
    s->SetId(id);
    s->SetHost("127.0.0.1");
    s->SetPort(port);
    s->SetPassword(password);
    return s;
}

// The parameters of a client listening on the loopback.
TSyncLinkParams Loopback(uint16_t port) {
    // Used where a test drives a TSyncLink directly, with no system object, so no password or
    // configuration text is involved.
    TSyncLinkParams p;
    p.Host = "127.0.0.1";
    p.Port = port;
    return p;
}

// Polls every 2 ms until the predicate holds. It checks once more after the deadline, so a
// condition that became true during the last sleep still counts; false means that final check
// failed too.
bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return pred();
}

// Carries a string from a client's script thread to the test thread under a mutex; Get returns a
// copy, so the caller never holds the lock.
class Recorder {
public:
    void Set(std::string s) {
        std::lock_guard<std::mutex> g(m_);
        v_ = std::move(s);
    }
    std::string Get() {
        std::lock_guard<std::mutex> g(m_);
        return v_;
    }

private:
    std::mutex m_;
    std::string v_;
};

// The client side is written out step by step, so each byte count it reads is exactly one frame
// the service must send, in this order: password, id plus text, SyncData, GetChangeInfo, Quit.
TEST(SyncProtocol, OpeningExchangeAndCommandsAsWrittenByHand) {
    Recorder rec;
    ScriptedClient client([&](Conn& c, int) {
        std::string got, all;
        c.Write(W16(1) + W16(0) + W16(0));
        c.Read(got, 6);
        all += got;
        c.Write(B(1));
        c.Read(got, 13);
        all += got;
        c.Read(got, 18);
        all += got;
        // The reply to sequence 1 carries error count 3, result "done" and the message "note",
        // which the system exposes through ErrorCount, ResultText and Messages below.
        c.Write(ReplyData(1, SyncDataReply(3, "done") + Str("note")));
        c.Read(got, 23);
        all += got;
        c.Write(ReplyData(2, ChangeInfoReply(true, "REC", std::string("\x06\x05\x00\x00\x00", 5))));
        c.Read(got, 14);
        all += got;
        c.Write(ReplyNone(3));
        // After answering Quit, the client waits for the service to close the socket; the "|EOF"
        // marker makes that close part of the recorded string.
        all += c.WaitEof() ? "|EOF" : "|open";
        rec.Set(all);
    });
    TSyncConfigText text;
    text.Set("[A]\r\n");
    auto s = System(client.Port());
    s->ConfigStream = &text;
    ASSERT_TRUE(s->ConnectClient(false)) << s->ResultText();
    EXPECT_TRUE(s->Connected);
    // Bit value 2 of the status flags is set while connected and cleared again after
    // DisconnectClient.
    EXPECT_EQ(s->StatusFlags() & 2, 2);
    s->RequestSyncData();
    EXPECT_EQ(s->ErrorCount, 3);
    EXPECT_EQ(s->ResultText(), "done");
    EXPECT_EQ(s->Messages(), "note");
    s->RequestChangeInfo();
    EXPECT_TRUE(s->LogRecords->Flag);
    EXPECT_EQ(s->LogRecords->Bytes(), "REC");
    EXPECT_EQ(Hex(s->ChangeBuffer->View()), "06 05 00 00 00");
    s->DisconnectClient(false);
    EXPECT_FALSE(s->Connected);
    EXPECT_EQ(s->StatusFlags() & 2, 0);
    // The script stores its bytes only at its very end, so an empty recorder means the client
    // thread has not finished yet.
    ASSERT_TRUE(WaitFor([&] { return !rec.Get().empty(); }));
    std::string all = rec.Get();
    // 6 + 13 + 18 + 23 + 14 = 74 bytes. Each command frame is a 4-byte name length, the name, a
    // zero byte, the sequence byte and four zero bytes; for example 4 + 8 + 1 + 1 + 4 = 18 for
    // SyncData.
    ASSERT_GE(all.size(), 74u);
    EXPECT_EQ(Hex(all.substr(0, 6)), "02 00 00 00 70 77");                                // password
    EXPECT_EQ(Hex(all.substr(6, 13)), "07 00 00 00 05 00 00 00 5B 41 5D 0D 0A");          // id, text
    EXPECT_EQ(Hex(all.substr(19, 18)), "08 00 00 00 53 79 6E 63 44 61 74 61 00 01 00 00 00 00");
    EXPECT_EQ(Hex(all.substr(37, 23)),
              "0D 00 00 00 47 65 74 43 68 61 6E 67 65 49 6E 66 6F 00 02 00 00 00 00");
    EXPECT_EQ(Hex(all.substr(60, 14)), "04 00 00 00 51 75 69 74 00 03 00 00 00 00");
    EXPECT_EQ(all.substr(74), "|EOF");
}

TEST(SyncProtocol, RefusedAndSilentOpeningsFailTheConnectAndCloseTheSocket) {
    struct Case {
        std::function<void(Conn&)> script;
        // 300 ms for the cases where the client never completes the opening, so the service's
        // opening limit ends them quickly; the client in the third case reads for 2000 ms, far
        // past that limit.
        uint32_t openingMs;
        std::string resultText;  // expected start of ResultText
    } cases[] = {
        {[](Conn& c) { c.Open(false, "wrong password"); },
         5000, "Failed to connect with synchronization client: wrong password"},
        {[](Conn&) {}, 300, "Failed to connect with synchronization client: "},  // closes without a word
        {[](Conn& c) { std::string s; c.Read(s, 1, 2000); }, 300,
         "Failed to connect with synchronization client: Read timed out."},  // never sends its version
        {[](Conn& c) { c.Write(W16(1) + W16(0) + W16(0)); std::string s; c.Read(s, 6); c.Write(B(2) + Str("two")); },
         5000, "Failed to connect with synchronization client: two"},  // only 1 means accepted
    };
    // Each case gets its own client; eof stays -1 until the script has seen whether the service
    // closed the socket within 3 s.
    for (auto& k : cases) {
        std::atomic<int> eof{-1};
        ScriptedClient client([&](Conn& c, int) {
            k.script(c);
            eof = c.WaitEof(3000) ? 1 : 0;
        });
        auto s = System(client.Port());
        s->Link->Timeouts.Opening = k.openingMs;
        EXPECT_FALSE(s->ConnectClient(false));
        EXPECT_FALSE(s->Connected);
        EXPECT_EQ(s->StatusText(), "Error connecting");
        // rfind with position 0 is a starts-with test, so the silent case, whose expected text
        // ends in ": ", accepts any reason after it.
        EXPECT_EQ(s->ResultText().rfind(k.resultText, 0), 0u) << s->ResultText();
        EXPECT_FALSE(s->Link->Client().Connected());
        ASSERT_TRUE(WaitFor([&] { return eof.load() >= 0; }));
        EXPECT_EQ(eof.load(), 1) << "the socket of a failed opening stays open";
    }
}

TEST(SyncProtocol, ConnectAttemptsAreThrottledUnlessForcedAndPortsChecked) {
    // The client refuses every opening, so each attempt that reaches it counts once in Accepted
    // and Finished.
    ScriptedClient client([](Conn& c, int) { c.Open(false, "no"); });
    auto s = System(client.Port());
    EXPECT_FALSE(s->ConnectClient(false));
    // Waiting for the first conversation to end makes the Accepted count checked after the
    // unforced retry reliable.
    ASSERT_TRUE(WaitFor([&] { return client.Finished() == 1; }));
    EXPECT_FALSE(s->ConnectClient(false));  // within 60 s: no attempt
    EXPECT_EQ(client.Accepted(), 1);
    EXPECT_FALSE(s->ConnectClient(true));   // forced: an attempt
    ASSERT_TRUE(WaitFor([&] { return client.Finished() == 2; }));

    // Zero, a negative value, and values above 65535 cannot be a 16-bit port; each must be
    // rejected before any connect, even when forced.
    for (int32_t port : {0, -1, 65536, 0x7FFFFFFF}) {
        auto bad = System(4702);
        bad->SetPort(port);
        EXPECT_FALSE(bad->ConnectClient(true));
        EXPECT_NE(bad->ResultText().find("Invalid port number"), std::string::npos) << port;
    }
    TReservedPort closed;
    auto refused = System(closed.Port());
    EXPECT_FALSE(refused->ConnectClient(true));
    // 10061 is the Winsock error code for a refused connection, which the result text carries.
    EXPECT_NE(refused->ResultText().find("10061"), std::string::npos) << refused->ResultText();
}

TEST(SyncProtocol, SequenceRunsOneTo255AndOnAcrossConnections) {
    Recorder rec;
    // Each conversation appends its sequence numbers, with "!" for a nonzero marker byte, and
    // closes its part with "|".
    ScriptedClient client([&](Conn& c, int) {
        if (!c.Open()) return;
        Command cmd;
        std::string seqs;
        while (c.ReadCommand(cmd, 2000)) {
            seqs += std::to_string(cmd.seq) + (cmd.marker == 0 ? "," : "!,");
            c.Write(ReplyNone(cmd.seq));
        }
        rec.Set(rec.Get() + seqs + "|");
    });
    TSyncLink link;
    link.Open(Loopback(client.Port()));
    // 256 commands: the first 255 get 1..255, and the 256th shows the wrap, which skips 0 and
    // comes back to 1.
    for (int i = 0; i < 256; ++i) link.Protocol().SimpleCommand("X", 5000);
    link.Close(false);
    ASSERT_TRUE(WaitFor([&] { return client.Finished() == 1; }));
    link.Open(Loopback(client.Port()));
    link.Protocol().SimpleCommand("X", 5000);
    link.Close(false);
    ASSERT_TRUE(WaitFor([&] { return client.Finished() == 2; }));
    std::string expected;
    for (int i = 1; i <= 255; ++i) expected += std::to_string(i) + ",";
    // The expected text has no "!" and no extra number at either close. So every command carries
    // marker 0, Close(false) sends no command, and the second connection continues at 2 instead of
    // restarting at 1.
    expected += "1,|2,|";
    EXPECT_EQ(rec.Get(), expected);
}

// How each reply to "SyncData" (sequence 1) ends the command, and whether a "Quit" may follow.
TEST(SyncProtocol, RepliesForeignMalformedAndErroneous) {
    std::string foreign300;
    // 256 replies addressed to sequence 9, enough to exceed the service's limit on replies to
    // other commands before the one for sequence 1 arrives.
    for (int i = 0; i < 256; ++i) foreign300 += ReplyNone(9);
    struct Case {
        const char* name;
        std::string reply;
        std::string error;  // empty: success
        // True only where the stream is still in step after the reply, so the service may send
        // Quit; malformed or cut replies leave it out of step.
        bool quitFollows;
    } cases[] = {
        {"foreign 0,1,3 skipped", ReplyNone(9) + ReplyData(8, "zz") + ReplyError(7, "x") + ReplyData(1, SyncDataReply(0, "ok")),
         "", true},
        {"kind 2", B(1) + B(2), "BUGCHECK: Unexpected protocol reply (2)!", false},
        {"kind 7", B(1) + B(7), "BUGCHECK: Unexpected protocol reply!", false},
        {"foreign kind 7", B(4) + B(7) + ReplyNone(1), "BUGCHECK: Unexpected protocol reply!", false},
        {"error text", ReplyError(1, "client says no"), "client says no", true},
        {"length -1", B(1) + B(1) + I32(-1), "Negative block length read: -1", false},
        {"length 0x7FFFFFFF", B(1) + B(1) + I32(0x7FFFFFFF), "out of range", false},
        {"foreign length 0x7FFFFFFF", B(5) + B(1) + I32(0x7FFFFFFF), "above the limit", false},
        {"256 foreign replies", foreign300 + ReplyNone(1), "Too many replies to other commands", false},
        {"cut short", B(1) + B(1) + I32(100) + "abc", "Connection Closed Gracefully", false},
    };
    for (const Case& k : cases) {
        std::atomic<int> quit{-1};
        ScriptedClient client([&](Conn& c, int) {
            Command cmd;
            if (!c.Open() || !c.ReadCommand(cmd)) return;
            c.Write(k.reply);
            // For "cut short" the script returns at once, closing the socket in the middle of the
            // declared 100-byte block; no Quit check is made for it.
            if (std::string(k.name) == "cut short") return;
            Command next;
            // A Quit must arrive within 1500 ms to count; quit stays 0 otherwise, and the test
            // compares it with quitFollows after the disconnect.
            bool gotQuit = c.ReadCommand(next, 1500) && next.name == "Quit";
            if (gotQuit) c.Write(ReplyNone(next.seq));
            quit = gotQuit ? 1 : 0;
        });
        auto s = System(client.Port());
        ASSERT_TRUE(s->ConnectClient(false)) << k.name;
        std::string error;
        try {
            s->RequestSyncData();
        } catch (const std::exception& e) {
            error = e.what();
            if (std::string(k.name) == "error text") {
                EXPECT_NE(dynamic_cast<const Synchronizer::EVorReplyError*>(&e), nullptr) << k.name;
            }
        }
        if (k.error.empty())
            EXPECT_EQ(error, "") << k.name;
        else
            EXPECT_NE(error.find(k.error), std::string::npos) << k.name << ": " << error;
        // Whatever the outcome, including an exception, the protocol must not be left busy, or the
        // next command could not start.
        EXPECT_FALSE(s->Link->Protocol().Busy()) << k.name;
        s->DisconnectClient(false);
        ASSERT_TRUE(WaitFor([&] { return client.Finished() == 1; })) << k.name;
        if (std::string(k.name) != "cut short") {
            EXPECT_EQ(quit.load(), k.quitFollows ? 1 : 0) << k.name;
        }
    }
}

TEST(SyncProtocol, SyncDataMessagesAndChangeInfoErrors) {
    struct Case {
        std::string syncReply;
        // The reply kind byte follows: 1 carries a length-prefixed ChangeInfo body, 3 carries an
        // error text.
        std::string changeReply;  // after the sequence byte
        int errors;
        std::string messages;
        std::string changeError;  // empty: the exchange counts as done
        bool filled;
    } cases[] = {
        {SyncDataReply(0, "r"), B(1) + Str(ChangeInfoReply(false, "L", "C")), 0, "", "", true},
        {SyncDataReply(-1, "r") + Str("m"), B(3) + Str("Unknown command: GetChangeInfo"), -1, "m", "", false},
        {SyncDataReply(2, "r"), B(3) + Str("unknown command"), 2, "", "unknown command", false},
    };
    for (const Case& k : cases) {
        ScriptedClient client([&](Conn& c, int) {
            Command cmd;
            if (!c.Open() || !c.ReadCommand(cmd)) return;
            c.Write(ReplyData(cmd.seq, k.syncReply));
            if (!c.ReadCommand(cmd)) return;
            c.Write(B(cmd.seq) + k.changeReply);
            c.WaitEof(3000);
        });
        auto s = System(client.Port());
        ASSERT_TRUE(s->ConnectClient(false));
        s->RequestSyncData();
        EXPECT_EQ(s->ErrorCount, k.errors);
        EXPECT_EQ(s->Messages(), k.messages);
        // "old" is written first so the test shows that a declined or failed exchange leaves the
        // earlier log records in place.
        s->LogRecords->WriteBytes("old");
        std::string error;
        try {
            s->RequestChangeInfo();
        } catch (const Synchronizer::EVorReplyError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, k.changeError);
        EXPECT_EQ(s->LogRecords->Bytes(), k.filled ? "L" : "old");
        EXPECT_EQ(s->ChangeBuffer->Bytes(), k.filled ? "C" : "");
        // Closes the link so the client's WaitEof ends before the next case starts.
        s->Link->Close(false);
    }
}

TEST(SyncProtocol, ConfigForwardsTheRestOfTheParametersAndAppendsTheReply) {
    Recorder rec;
    ScriptedClient client([&](Conn& c, int) {
        Command cmd;
        if (!c.Open() || !c.ReadCommand(cmd)) return;
        rec.Set(rec.Get() + cmd.name + ":" + Hex(cmd.params) + ";");
        c.Write(ReplyData(cmd.seq, "ANSWER"));
        c.WaitEof(3000);
    });
    auto s = System(client.Port());
    for (std::string rest : {std::string(), std::string("\x01\x02\x03", 3)}) {
        TBufferProtocol params(32);
        // The leading integer stands for what precedes the forwarded part; the position set to 4
        // skips it, so the client receives only the bytes after it: nothing the first time, 01 02
        // 03 the second.
        params.WriteInteger(7);
        params.WriteBytes(rest);
        params.SetPosition(4);
        TBufferProtocol reply(32);
        reply.WriteBytes("R:");
        s->ForwardConfig(params, reply);
        // The client's answer is appended after "R:", and params keeps its position; each call
        // opens and closes its own conversation, which is why Connected is false afterwards.
        EXPECT_EQ(reply.Bytes(), "R:ANSWER");
        EXPECT_EQ(params.Position(), 4);
        EXPECT_FALSE(s->Connected);
    }
    ASSERT_TRUE(WaitFor([&] { return client.Finished() == 2; }));
    EXPECT_EQ(rec.Get(), "Config:;Config:01 02 03;");

    TReservedPort closed;
    auto offline = System(closed.Port());
    TBufferProtocol params(32), reply(32);
    try {
        offline->ForwardConfig(params, reply);
        FAIL();
    } catch (const EDisplayError& e) {
        EXPECT_STREQ(e.what(), "Sync system is offline!");
    }
}

TEST(SyncProtocol, AStalledClientIsCutOffByTheReplyLimitAndByTheStop) {
    // The limit holds for the whole reply: a client that stops after two of
    // ten bytes (the first connection), and one that sends twenty bytes, one
    // every 100 ms (the second): each of its waits is well inside the 300 ms
    // limit, the whole reply is not.
    std::atomic<bool> release{false};
    // Counts the bytes the trickling client managed to write; fewer than 20 shows the service gave
    // up before the whole reply came.
    std::atomic<int> trickled{0};
    ScriptedClient client([&](Conn& c, int index) {
        Command cmd;
        if (!c.Open() || !c.ReadCommand(cmd)) return;
        if (index == 1) {
            c.Write(B(cmd.seq) + B(1) + I32(20));
            for (int i = 0; i < 20 && !release.load(); ++i) {
                std::this_thread::sleep_for(100ms);
                // A failed write means the service has closed the socket, which ends the trickle
                // early.
                if (!c.Write("x")) break;
                ++trickled;
            }
        } else {
            c.Write(B(cmd.seq) + B(1) + I32(10) + "ab");  // then nothing more
        }
        // Every script keeps its socket open until released, so the read limit, not a close, is
        // what ends the service's read.
        WaitFor([&] { return release.load(); }, 10000ms);
    });
    for (const char* how : {"stalled", "trickled"}) {
        {
            TSyncLink link;
            link.Timeouts.SyncData = 300;
            link.Open(Loopback(client.Port()));
            auto t0 = std::chrono::steady_clock::now();
            EXPECT_THROW(link.SyncData(), EReadTimeout) << how;
            EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s) << how;
            EXPECT_FALSE(link.Close(true)) << how << ": no Quit on a stream out of step";
        }
        // Captured before the release, so the wait counts only the end of this iteration's
        // conversation.
        const int finished = client.Finished() + 1;
        release = true;
        ASSERT_TRUE(WaitFor([&] { return client.Finished() == finished; })) << how;
        release = false;
    }
    EXPECT_LT(trickled.load(), 20) << "the whole trickled reply was waited for";
    {
        // The third connection takes the stalling branch again: release is false, so only the
        // stop, after 100 ms, can end the read, well before the default limit.
        TSyncStop stop;
        TSyncLink link(&stop);
        link.Open(Loopback(client.Port()));
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop.Stop();
        });
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_THROW(link.SyncData(), ETcpError);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
        stopper.join();
        EXPECT_TRUE(link.Pause());  // the pause after a stop does not wait
        // After a stop the link refuses to open again.
        EXPECT_THROW(link.Open(Loopback(client.Port())), Exception);
    }
    release = true;
}

// A stop lets a "GetChangeInfo" reply that has begun to arrive be read to
// its end: the client has handed its records and changes over and will not
// send them again. One that has not begun is cut at once; one that stalls is
// cut once the stop's grace has passed.
TEST(SyncProtocol, AStopLetsAChangeInfoReplyThatHasBegunBeReadToItsEnd) {
    const syncpeer::ChangeInfoAnswer answer{1, "R", "C"};
    const std::string data = syncpeer::EncodeChangeInfo(answer.flag, answer.records, answer.actions);
    // whole is the head plus the body, so "all but the last byte" holds back exactly one byte of
    // the reply.
    const size_t whole = syncpeer::EncodeReplyDataHead(1, int32_t(data.size())).size() + data.size();
    struct Case {
        const char* name;
        size_t heldAfter;  // bytes of the reply written before the stop (0: none, the client is silent)
        bool released;     // the rest follows once the stop has come (else never)
        bool read;         // the reply is read whole
    };
    const Case cases[] = {
        {"head only", 2, true, true},
        {"all but the last byte", whole - 1, true, true},
        {"stalled in the reply", 2, false, false},
        {"no byte yet", 0, true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        syncpeer::TSyncClientPeer client;
        // With heldAfter 0 the client stays silent; otherwise it writes heldAfter bytes and holds
        // the rest until released.
        ReplyScript held = k.heldAfter ? ReplyScript() : ReplyScript::Of(ReplyScript::Silent);
        if (k.heldAfter) held.holdAfter = k.heldAfter;
        client.SetReply("GetChangeInfo", held);
        client.SetChangeInfo(answer);
        client.Start();
        TSyncStop stop;
        TSyncLink link(&stop);
        link.Open(Loopback(client.Port()));
        TLogRecords records;
        TBufferProtocol changes(32);
        std::atomic<bool> done{false};
        std::string outcome;
        std::thread conversation([&] {
            try {
                link.ChangeInfo(records, changes);
                outcome = "read";
            } catch (const std::exception& e) {
                outcome = ExceptionClassName(e);
            }
            done = true;
        });
        if (k.heldAfter) {
            // Replying turns true once the service has started reading this reply; the silent case
            // can only wait until the client has received the command.
            EXPECT_TRUE(WaitFor([&] { return stop.Replying(); })) << "the reply was not begun";
        } else {
            EXPECT_TRUE(client.WaitForCommands("GetChangeInfo", 1));
        }
        // A 60 s grace for the released cases, so the rest of the reply arrives well inside it;
        // 100 ms for the rest, so the stalled and silent cases end quickly.
        stop.Stop(k.released ? 60000 : 100);
        if (k.released) client.Release();
        // the waits at a stop end the grace once it has passed
        while (!done) {
            stop.EndGraceWhenDue();
            std::this_thread::sleep_for(2ms);
        }
        conversation.join();
        if (k.read) {
            EXPECT_EQ(outcome, "read");
            EXPECT_TRUE(records.Flag);
            EXPECT_EQ(records.Bytes(), "R");
            EXPECT_EQ(changes.Bytes(), "C");
        } else {
            EXPECT_NE(outcome, "read");
            EXPECT_EQ(records.GetSize(), 0);
        }
        // Whatever the outcome, the stop's replying state is reset afterwards, and a stopped link
        // sends no Quit when it closes.
        EXPECT_FALSE(stop.Replying());
        EXPECT_FALSE(link.Close(true)) << "no \"Quit\" after the stop";
    }
}

TEST(SyncProtocol, AnAbandonedCommandIsNeverSentAndASecondStartIsRefused) {
    Recorder rec;
    ScriptedClient client([&](Conn& c, int) {
        Command cmd;
        if (!c.Open()) return;
        std::string seen;
        while (c.ReadCommand(cmd, 2000)) {
            seen += cmd.name + ":" + std::to_string(cmd.seq) + ";";
            c.Write(ReplyNone(cmd.seq));
        }
        rec.Set(seen);
    });
    TSyncLink link;
    link.Open(Loopback(client.Port()));
    TSyncClientProtocol& protocol = link.Protocol();
    protocol.StartCommand("Config").WriteBytes("half built");
    // The client never sees "Config"; its number 1 is used up, so the next command gets 2, as the
    // recorder shows.
    protocol.FinishCommand();  // dropped: its sequence number is used up
    protocol.StartCommand("First");
    try {
        // A second StartCommand while "First" is still open throws and names both commands,
        // leaving "First" to be executed.
        protocol.StartCommand("Second");
        FAIL() << "a second command started";
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(),
                     "TClientProtocol.StartCommand: StartCommand called twice from same thread. Cmd \"Second\", "
                     "previous cmd: \"First\"");
    }
    protocol.ExecuteCommand(nullptr, 5000);
    protocol.FinishCommand();
    link.Close(false);
    ASSERT_TRUE(WaitFor([&] { return client.Finished() == 1; }));
    EXPECT_EQ(rec.Get(), "First:2;");

    TSyncLink closed;
    try {
        // A link that never opened has no connection, so starting any command throws.
        closed.Protocol().StartCommand("X");
        FAIL();
    } catch (const EBugCheckError& e) {
        EXPECT_STREQ(e.what(), "BUGCHECK: TClientProtocol.StartCommand: FConnection.IOHandler not assigned!");
    }
}

TEST(SyncProtocol, AConnectThatGetsNoAnswerEndsAtTheConnectLimit) {
    syncpeer::TSyncClientPeer silent;
    // The peer's port is bound but never accepts, so only the connect limit of 300 ms can end the
    // attempt; the 3 s bound checks that it does.
    silent.StartNeverAccepting();
    auto s = System(silent.Port());
    s->Link->Timeouts.Connect = 300;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(s->ConnectClient(true));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_EQ(s->ResultText(), "Failed to connect with synchronization client: Connect timed out.");
}

}  // namespace
