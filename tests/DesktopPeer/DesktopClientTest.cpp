// The simulated desktop client played against a scripted server over real
// loopback sockets: the handshake in both modes, every Poll reply, the
// counted streams and the fault modes, each against a transcript written by
// hand.
#include <gtest/gtest.h>

#include <atomic>

#include "DesktopClient.h"
#include "DesktopLoad.h"
#include "ScriptedServer.h"
#include "testutil/HexBytes.h"

namespace vorlak::desktoppeer {
namespace {

using test::ScriptedServer;
using test::ServerConn;
using testutil::Hex;

using testutil::B;

const std::string kGreeting = "200-Hello\r\n200-Version 2.5\r\n200 Send ID\r\n";

// Plays the server's side of a login; returns the two lines received.
void ServeLogin(ServerConn& c, const std::string& idLine, const std::string& nameLine, const std::string& last) {
    // A thrown runtime_error ends the server script for this connection; each test then expects
    // Finish() to return an empty string, so a client that sends an unexpected line fails the test
    // there.
    c.Send(kGreeting);
    if (c.ReadLine() != idLine) throw std::runtime_error("unexpected id line");
    c.Send("200 Send name\r\n");
    if (c.ReadLine() != nameLine) throw std::runtime_error("unexpected name line");
    c.Send(last);
}

// The client is built with the options first and then connects straight away, so each test's
// script must already be listening on Port() when this object is made.
struct Connected {
    explicit Connected(ScriptedServer& server, ClientOptions o = {}) : client(o) {
        client.Connect("127.0.0.1", server.Port());
    }
    DesktopClient client;
};

TEST(DesktopClient, LoginTranscripts) {
    struct Case {
        const char* what;
        std::string id, name;
        // Non-empty only for a refusal at the id: the server sends this text right after the id
        // line and never asks for the name.
        std::string serverAfterId;    // empty: "200 Send name" and the name exchange
        std::string serverAfterName;
        bool ok;
        bool failedAtId;
        std::vector<std::string> lines;
        // The exact bytes the client wrote, compared with Sent(); the "refused at the id" case
        // expects only "x\r\n", so the client must not send its name after that refusal.
        std::string sent;
    } cases[] = {
        {"static index", "12", "op_1", "", "200 Welcome\r\n", true, false, {"Welcome"}, "12\r\nop_1\r\n"},
        {"static by address", "-1", "op.2", "", "200 Welcome\r\n", true, false, {"Welcome"}, "-1\r\nop.2\r\n"},
        {"dynamic employee number", "E-1001", "jonas", "", "200 Welcome\r\n", true, false, {"Welcome"},
         "E-1001\r\njonas\r\n"},
        {"refused station", "7", "op", "", "500-Error\r\n500 Station disabled\r\n", false, false,
         {"Error", "Station disabled"}, "7\r\nop\r\n"},
        {"refused at the id", "x", "", "500-Error\r\n500 Invalid station ID: \"x\"\r\n", "", false, true,
         {"Error", "Invalid station ID: \"x\""}, "x\r\n"},
        {"database error of two lines", "E1", "n", "", "500-Error\r\n500-Database:\r\n500 lost connection\r\n", false,
         false, {"Error", "Database:", "lost connection"}, "E1\r\nn\r\n"},
    };
    // Each case gets a new server and a new client, so no state carries over from one transcript
    // to the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server([&](ServerConn& s, int) {
            s.Send(kGreeting);
            if (s.ReadLine() != c.id + "\r\n") throw std::runtime_error("id line");
            if (!c.serverAfterId.empty()) {
                s.Send(c.serverAfterId);
                // Returning here leaves the name exchange out, which matches a client that stops
                // after a refused id.
                return;
            }
            s.Send("200 Send name\r\n");
            if (s.ReadLine() != c.name + "\r\n") throw std::runtime_error("name line");
            s.Send(c.serverAfterName);
        });
        Connected conn(server);
        LoginResult r = conn.client.Login(c.id, c.name);
        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.failedAtId, c.failedAtId);
        // The greeting's "Version 2.5" is parsed into major 2 and minor 5 in every case, including
        // the refused ones, because it arrives before any refusal.
        EXPECT_EQ(r.greeting.major, 2);
        EXPECT_EQ(r.greeting.minor, 5);
        EXPECT_EQ(r.reply.lines, c.lines);
        EXPECT_EQ(conn.client.Sent(), c.sent);
    }
}

// A client that stops half-way through its id line: what came before the
// service closed is kept for the test to read.
TEST(DesktopClient, HalfIdLineThenSilence) {
    ScriptedServer server([&](ServerConn& s, int) {
        s.Send(kGreeting);
        // Reads exactly the two id characters with no line end, so the reply comes while the
        // client's line is still unfinished.
        if (s.ReadBytes(2) != "12") throw std::runtime_error("half line");
        s.Send("500-Error\r\n500 Login timeout\r\n");
        s.Close();
    });
    Connected conn(server);
    Greeting g = conn.client.ReadGreeting();
    EXPECT_EQ(g.major, 2);
    conn.client.SendRaw("12");
    std::string got;
    // WaitClosed returns true once the server closes and hands back all bytes received until then,
    // here the two-line timeout reply.
    EXPECT_TRUE(conn.client.WaitClosed(5000, &got));
    EXPECT_EQ(got, "500-Error\r\n500 Login timeout\r\n");
    EXPECT_EQ(server.Finish(), "");
}

TEST(DesktopClient, LoginFailureText) {
    LoginResult r;
    r.reply = Reply{500, {"Error", "Database:", "lost connection"}};
    // ErrorText drops the leading "Error" line and joins the rest with CRLF: {"Error",
    // "Database:", "lost connection"} gives "Database:\r\nlost connection".
    EXPECT_EQ(r.ErrorText(), "Database:\r\nlost connection");
}

TEST(DesktopClient, ProtocolFaultsOfTheServiceAreCaught) {
    struct Case {
        const char* what;
        std::string serverBytes;
    } cases[] = {
        {"greeting with LF endings", "200-Hello\n200-Version 2.5\n200 Send ID\n"},
        {"greeting without the version", "200-Hello\r\n200 Send ID\r\n"},
        {"reply code changes inside the greeting", "200-Hello\r\n201-Version 2.5\r\n200 Send ID\r\n"},
        {"welcome with another text", kGreeting + "200 Send name\r\n200 Hi\r\n"},
        {"failure without the Error line", kGreeting + "200 Send name\r\n500 Station disabled\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server([&](ServerConn& s, int) {
            s.Send(c.serverBytes);
            // Keeps the server's side open until the client closes, so the ProtocolError has to
            // come from parsing the bytes and not from a lost connection.
            s.ReadToEnd(5000);
        });
        {
            Connected conn(server);
            EXPECT_THROW(conn.client.Login("1", "a"), ProtocolError);
        }
        EXPECT_EQ(server.Finish(), "");
    }
}

// Logs in, then for every Poll the server sends the given bytes.
TEST(DesktopClient, EveryPollReply) {
    // The stream is 9 + 8 + 4 + 4 + 8 = 33 bytes long, which is the 0x21 count the 207 case sends
    // in front of it.
    std::string status = B({0x03, 0, 0, 0, 0, 8, 0, 0, 0}) + "10.0.0.5" + B({4, 0, 0, 0}) + "op_1" +
                         B({0, 0, 0, 0, 0, 0xF9, 0xE5, 0x40});
    struct Case {
        const char* what;
        std::string serverBytes;
        Reply expected;
        std::optional<std::string> stream;
        // True only for "200 Ok": that reply leaves the client in a long wait, and every other
        // Poll reply ends the exchange.
        bool waitPending;
    } cases[] = {
        {"200 Ok starts the long wait", "200 Ok\r\n", Reply{200, {"Ok"}}, std::nullopt, true},
        {"201 alarm of two lines", "201-Fire\r\n201 Floor 2\r\n", Reply{201, {"Fire", "Floor 2"}}, std::nullopt, false},
        {"201 with an empty alarm text", "201\r\n", Reply{201, {}}, std::nullopt, false},
        {"202 own alarm", "202 Help=1\r\n", Reply{202, {"Help=1"}}, std::nullopt, false},
        {"203 flag", "203 Settings changed\r\n", Reply{203, {"Settings changed"}}, std::nullopt, false},
        {"203 from the queue", "203\r\n", Reply{203, {}}, std::nullopt, false},
        {"204 flag", "204 Background changed\r\n", Reply{204, {"Background changed"}}, std::nullopt, false},
        {"204 from the queue", "204\r\n", Reply{204, {}}, std::nullopt, false},
        {"205", "205 Server disconnect\r\n", Reply{205, {"Server disconnect"}}, std::nullopt, false},
        {"206 text of three lines", "206-a\r\n206-\r\n206 c\r\n", Reply{206, {"a", "", "c"}}, std::nullopt, false},
        {"207 and its status stream", "207 12=LightClient\r\n" + B({0, 0, 0, 0x21}) + status,
         Reply{207, {"12=LightClient"}}, status, false},
        {"207 with an empty stream", "207 5=Zone\r\n" + B({0, 0, 0, 0}), Reply{207, {"5=Zone"}}, std::string(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each reply is served twice, in one send and then byte by byte, so the client has to put
        // together lines and counted streams that arrive split across many reads.
        for (bool byteWise : {false, true}) {
            ScriptedServer server([&](ServerConn& s, int) {
                ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
                if (s.ReadLine() != "Poll\r\n") throw std::runtime_error("Poll line");
                if (byteWise) s.SendByteWise(c.serverBytes);
                else s.Send(c.serverBytes);
            });
            Connected conn(server);
            ASSERT_TRUE(conn.client.Login("1", "a").ok);
            Answer a = conn.client.Poll();
            EXPECT_EQ(server.Finish(), "");
            EXPECT_EQ(a.reply, c.expected);
            EXPECT_EQ(a.stream, c.stream);
            EXPECT_EQ(conn.client.WaitingForEvent(), c.waitPending);
            // A 207 reply's first line, such as "12=LightClient", must parse as an object
            // reference with a positive id.
            if (a.reply.code == 207) {
                ObjectRef ref = ParseObjectRef(a.reply.First());
                EXPECT_GT(ref.id, 0);
            }
        }
    }
}

TEST(DesktopClient, LongWaitEndsWith208ThenPollFetches) {
    // The server blocks on this gate after "200 Ok", so the client's first WaitForEvent can be
    // checked while nothing has arrived yet.
    test::Gate release;
    ScriptedServer server([&](ServerConn& s, int) {
        ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
        if (s.ReadLine() != "Poll\r\n") throw std::runtime_error("first Poll");
        s.Send("200 Ok\r\n");
        if (!release.Wait()) throw std::runtime_error("never released");
        s.Send("208 New event\r\n");
        if (s.ReadLine() != "Poll\r\n") throw std::runtime_error("second Poll");
        s.Send("206 Evacuate\r\n");
    });
    Connected conn(server);
    ASSERT_TRUE(conn.client.Login("1", "a").ok);
    EXPECT_EQ(conn.client.Poll().reply.code, 200);
    // The 20 ms wait times out and returns an empty result, and the client still counts as
    // waiting.
    EXPECT_FALSE(conn.client.WaitForEvent(20));  // nothing yet: the wait stays pending
    EXPECT_TRUE(conn.client.WaitingForEvent());
    release.Open();
    auto ev = conn.client.WaitForEvent(5000);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->reply, (Reply{208, {"New event"}}));
    // PollUntilEvent sends its own Poll; Sent() below shows only two Polls, so WaitForEvent writes
    // nothing to the wire.
    auto next = conn.client.PollUntilEvent(5000);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->reply, (Reply{206, {"Evacuate"}}));
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(conn.client.Sent(), "1\r\na\r\nPoll\r\nPoll\r\n");
}

// A command sent during the long wait: the service may end the wait with 208
// before it reads the command; the command's own reply follows.
TEST(DesktopClient, CommandDuringTheLongWait) {
    for (bool with208 : {false, true}) {
        SCOPED_TRACE(with208 ? "208 first" : "silent end");
        ScriptedServer server([&](ServerConn& s, int) {
            ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
            // The first Poll is read without being checked; only the command that follows it
            // matters here.
            s.ReadLine();
            s.Send("200 Ok\r\n");
            if (s.ReadLine() != "GetSettings\r\n") throw std::runtime_error("GetSettings line");
            // In the "208 first" run, the end of the wait comes in front of the settings reply,
            // and the client has to skip it to get the command's own reply.
            s.Send(std::string(with208 ? "208 New event\r\n" : "") +
                   "200-Clients mode = Dynamic\r\n200 Station ID = E-1001\r\n");
        });
        Connected conn(server);
        ASSERT_TRUE(conn.client.Login("1", "a").ok);
        conn.client.Poll();
        Answer a = conn.client.GetSettings();
        EXPECT_EQ(server.Finish(), "");
        // In both runs the command's reply ends the pending wait.
        EXPECT_FALSE(conn.client.WaitingForEvent());
        EXPECT_EQ(SettingValue(ParseSettings(a.reply), "Station ID"), "E-1001");
    }
}

TEST(DesktopClient, CommandsAndCountedStreams) {
    // The clients stream is 12 + 7 + 5 = 24 bytes, which matches the 0x18 count in the "clients"
    // case.
    std::string clients = B({0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0, 0, 0, 0x07, 0, 0, 0}) + "Service" + B({1, 0, 0, 0, 0x5A});
    std::string big(70000, '\0');
    // The byte values wrap modulo 256, so the data is not one repeated byte. Its count 0x00011170
    // = 65536 + 4464 = 70000 uses three of the four count bytes.
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7);
    struct Case {
        const char* what;
        std::function<Answer(DesktopClient&)> call;
        std::string expectedLine;
        std::string serverBytes;
        Reply reply;
        // nullopt means the reply carries no stream at all, while "" means a zero-length stream,
        // as in "background, none".
        std::optional<std::string> stream;
    } cases[] = {
        {"background, none", [](DesktopClient& c) { return c.GetBackground(); }, "GetBackground\r\n",
         "200 Ok, binary stream follows\r\n" + B({0, 0, 0, 0}), Reply{200, {"Ok, binary stream follows"}}, ""},
        {"background of 70000 bytes", [](DesktopClient& c) { return c.GetBackground(); }, "GetBackground\r\n",
         "200 Ok, binary stream follows\r\n" + B({0, 0x01, 0x11, 0x70}) + big,
         Reply{200, {"Ok, binary stream follows"}}, big},
        {"upgrade", [](DesktopClient& c) { return c.Upgrade(); }, "Upgrade\r\n",
         "200 Ok, binary stream follows\r\n" + B({0, 0, 0, 2}) + "MZ", Reply{200, {"Ok, binary stream follows"}}, "MZ"},
        {"clients", [](DesktopClient& c) { return c.GetClients(); }, "GetClients\r\n",
         "200\r\n" + B({0, 0, 0, 0x18}) + clients, Reply{200, {}}, clients},
        {"clients refused", [](DesktopClient& c) { return c.GetClients(); }, "GetClients\r\n",
         "500-Unknown Internal Error\r\n500 boom\r\n", Reply{500, {"Unknown Internal Error", "boom"}}, std::nullopt},
        {"alarm", [](DesktopClient& c) { return c.Alarm("Help=room 3"); }, "Alarm Help=room 3\r\n", "200\r\n",
         Reply{200, {}}, std::nullopt},
        {"alarm without text", [](DesktopClient& c) { return c.Alarm(""); }, "Alarm \r\n", "200\r\n", Reply{200, {}},
         std::nullopt},
        {"disarm", [](DesktopClient& c) { return c.DisarmPartition("17"); }, "DisarmPartition 17\r\n",
         "500-Unknown Internal Error\r\n500 Paradox service offline\r\n",
         Reply{500, {"Unknown Internal Error", "Paradox service offline"}}, std::nullopt},
        {"help", [](DesktopClient& c) { return c.Help(); }, "Help\r\n", "100-Help follows\r\n100-Poll\r\n100 Quit\r\n",
         Reply{100, {"Help follows", "Poll", "Quit"}}, std::nullopt},
        {"unknown word", [](DesktopClient& c) { return c.Command("Frobnicate 1"); }, "Frobnicate 1\r\n",
         "400-Unknown Command\r\n400 Frobnicate 1\r\n", Reply{400, {"Unknown Command", "Frobnicate 1"}}, std::nullopt},
        {"quit", [](DesktopClient& c) { return c.Quit(); }, "Quit\r\n", "200\r\n", Reply{200, {}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedServer server([&](ServerConn& s, int) {
            ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
            if (s.ReadLine() != c.expectedLine) throw std::runtime_error("command line");
            s.Send(c.serverBytes);
        });
        Connected conn(server);
        ASSERT_TRUE(conn.client.Login("1", "a").ok);
        Answer a = c.call(conn.client);
        EXPECT_EQ(server.Finish(), "");
        EXPECT_EQ(a.reply, c.reply);
        // Checking has_value first tells a missing stream apart from an empty one, which the
        // equality check below would not do.
        EXPECT_EQ(a.stream.has_value(), c.stream.has_value());
        if (a.stream && c.stream) {
            // EXPECT_TRUE reports only that the strings differ, and does not print both 70000-byte
            // values.
            EXPECT_TRUE(*a.stream == *c.stream);
        }
    }
}

TEST(DesktopClient, SlowReaderGetsTheWholeStream) {
    std::string data(5000, '\0');
    // Count 0x1388 = 5000. A readChunk of 7 makes the client gather the stream from about 715
    // small reads.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i % 251);
    ScriptedServer server([&](ServerConn& s, int) {
        ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
        s.ReadLine();
        s.Send("200 Ok, binary stream follows\r\n" + B({0, 0, 0x13, 0x88}) + data);
    });
    ClientOptions o;
    o.readChunk = 7;
    Connected conn(server, o);
    ASSERT_TRUE(conn.client.Login("1", "a").ok);
    Answer a = conn.client.GetBackground();
    EXPECT_EQ(server.Finish(), "");
    ASSERT_TRUE(a.stream);
    EXPECT_TRUE(*a.stream == data);
}

TEST(DesktopClient, OversizedStreamIsRefused) {
    ScriptedServer server([&](ServerConn& s, int) {
        ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
        s.ReadLine();
        // The count 0x7FFFFFFF is far above the maxStream of 1 << 20 = 1048576, so the client has
        // to throw on the count alone; no data follows it.
        s.Send("200 Ok, binary stream follows\r\n" + B({0x7F, 0xFF, 0xFF, 0xFF}));
        s.ReadToEnd(5000);
    });
    ClientOptions o;
    o.maxStream = 1 << 20;
    {
        Connected conn(server, o);
        ASSERT_TRUE(conn.client.Login("1", "a").ok);
        EXPECT_THROW(conn.client.Upgrade(), ProtocolError);
    }
    EXPECT_EQ(server.Finish(), "");
}

// What the fault modes put on the wire, byte for byte, as the server sees it.
TEST(DesktopClient, FaultModesOnTheWire) {
    struct Case {
        const char* what;
        ClientOptions options;
        std::function<void(DesktopClient&)> act;
        // Login bytes are not part of this check, because ServeLogin has already read them.
        std::function<bool(const std::string&)> check;  // on everything the server received after the login
    };
    ClientOptions lf;
    lf.lfOnly = true;
    ClientOptions bytewise;
    bytewise.byteAtATime = true;
    std::vector<Case> cases = {
        {"LF-only lines", lf, [](DesktopClient& c) { c.SendLine("Poll"); c.SendLine("Quit"); },
         [](const std::string& r) { return r == "Poll\nQuit\n"; }},
        {"byte at a time", bytewise, [](DesktopClient& c) { c.SendLine("GetSettings"); },
         [](const std::string& r) { return r == "GetSettings\r\n"; }},
        {"64 KiB line", {}, [](DesktopClient& c) { c.SendLongLine(64 * 1024, true); },
         [](const std::string& r) { return r.size() == 65538 && r.find_first_not_of('A') == 65536 && r.substr(65536) == "\r\n"; }},
        {"1 MiB line without end", {}, [](DesktopClient& c) { c.SendLongLine(1 << 20, false); },
         [](const std::string& r) { return r.size() == size_t(1 << 20) && r.find('\n') == std::string::npos; }},
        {"garbage with NUL bytes", {}, [](DesktopClient& c) { c.SendRaw(DesktopClient::Garbage(7, 4096)); },
         [](const std::string& r) { return r == DesktopClient::Garbage(7, 4096) && r.find('\0') != std::string::npos; }},
        {"half a line, then silence", {}, [](DesktopClient& c) { c.SendRaw("Pol"); },
         [](const std::string& r) { return r == "Pol"; }},
        {"many Polls unread", {}, [](DesktopClient& c) { c.SendWithoutReading("Poll", 100); },
         [](const std::string& r) {
             std::string all;
             for (int i = 0; i < 100; ++i) all += "Poll\r\n";
             return r == all;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string received;
        ScriptedServer server([&](ServerConn& s, int) {
            // With lfOnly the client also ends its login lines with LF alone, so the script
            // expects "1\n" and "a\n".
            ServeLogin(s, c.options.lfOnly ? "1\n" : "1\r\n", c.options.lfOnly ? "a\n" : "a\r\n", "200 Welcome\r\n");
            // Collects everything until the client closes its socket at the end of the inner scope
            // below, or until 10000 passes.
            received = s.ReadToEnd(10000);
        });
        {
            Connected conn(server, c.options);
            ASSERT_TRUE(conn.client.Login("1", "a").ok);
            c.act(conn.client);
        }
        EXPECT_EQ(server.Finish(), "");
        // On failure, prints the size and the first 32 bytes in hex, because the received data can
        // be megabytes long or contain NUL bytes.
        EXPECT_TRUE(c.check(received)) << received.size() << " bytes: " << Hex(received.substr(0, 32));
    }
}

TEST(DesktopClient, ResetMidStreamReachesTheServerAsAReset) {
    bool reset = false;
    std::string rest;
    ScriptedServer server([&](ServerConn& s, int) {
        ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
        s.ReadLine();
        // The count 0x00100000 promises 1048576 bytes, but only the 7 of "partial" are sent, so
        // the client is still in the middle of the stream when it resets.
        s.Send("200 Ok, binary stream follows\r\n" + B({0, 0x10, 0, 0}) + "partial");
        // The reset flag is set when the connection ends by reset and not by an orderly close;
        // rest stays empty because the client sent nothing after its GetBackground line.
        rest = s.ReadToEnd(5000, &reset);
    });
    {
        Connected conn(server);
        ASSERT_TRUE(conn.client.Login("1", "a").ok);
        conn.client.SendLine("GetBackground");
        conn.client.ReadThenReset(33);  // the reply line and two bytes of the count
    }
    EXPECT_EQ(server.Finish(), "");
    EXPECT_TRUE(reset);
    EXPECT_EQ(rest, "");
}

TEST(DesktopClient, EndlessLineStopsWhenTheServerCloses) {
    ScriptedServer server([&](ServerConn& s, int) {
        ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
        // The server takes 20000 bytes of the line and then closes, and that close has to stop the
        // client's endless send.
        s.ReadBytes(20000);
        s.Close();
    });
    Connected conn(server);
    ASSERT_TRUE(conn.client.Login("1", "a").ok);
    auto r = conn.client.SendEndlessLine(size_t(1) << 30, 20000);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_TRUE(r.closedByService);
    // At least the 20000 bytes the server read must count as sent; more may have been buffered
    // before the close reached the client.
    EXPECT_GE(r.sent, 20000u);
}

TEST(DesktopClient, NeverReadingFillsTheServersWindow) {
    size_t accepted = 0;
    // 64 MiB is far more than the socket buffers can hold, and the 4096-byte receive buffer of the
    // client shrinks them further.
    const std::string huge(64 << 20, 'x');
    ScriptedServer server([&](ServerConn& s, int) {
        ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
        s.ReadLine();
        // SendUntilStalled returns how much the socket accepted before sending stalled, with 300
        // as its second argument.
        accepted = s.SendUntilStalled(huge, 300);
    });
    ClientOptions o;
    o.receiveBuffer = 4096;
    Connected conn(server, o);
    ASSERT_TRUE(conn.client.Login("1", "a").ok);
    conn.client.SendWithoutReading("GetBackground", 1);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_GT(accepted, 0u);
    // Between none and all: the client's unread buffer stopped the server partway through.
    EXPECT_LT(accepted, huge.size());
}

TEST(DesktopClient, WaitClosedSeesTheServersClose) {
    ScriptedServer server([&](ServerConn& s, int) {
        ServeLogin(s, "1\r\n", "a\r\n", "200 Welcome\r\n");
        s.Send("205 Server disconnect\r\n");
        s.Close();
    });
    Connected conn(server);
    ASSERT_TRUE(conn.client.Login("1", "a").ok);
    std::string got;
    EXPECT_TRUE(conn.client.WaitClosed(5000, &got));
    // The 205 line sent before the close is handed back with the close.
    EXPECT_EQ(got, "205 Server disconnect\r\n");
    EXPECT_EQ(server.Finish(), "");
}

TEST(DesktopClient, LoginFloodCountsEachOutcome) {
    const int n = 24;
    ScriptedServer server(
        [&](ServerConn& s, int) {
            s.Send(kGreeting);
            std::string id = s.ReadLine();
            int number = std::stoi(id);
            s.Send("200 Send name\r\n");
            s.ReadLine();
            // Any 24 consecutive id numbers hold 8 of each remainder mod 3, which gives the 8/8/8
            // split checked below. std::stoi reads the digits and ignores the trailing CRLF.
            if (number % 3 == 0) s.Send("200 Welcome\r\n");
            else if (number % 3 == 1) s.Send("500-Error\r\n500 Station disabled\r\n");
            // else: close without a reply
        },
        n);
    FloodOptions o;
    o.port = server.Port();
    o.connections = n;
    o.idPattern = "%d";
    FloodResult r = LoginFlood(o);
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(r.loggedIn, 8u);
    EXPECT_EQ(r.refused, 8u);
    EXPECT_EQ(r.closed, 8u);
    EXPECT_EQ(r.failed, 0u) << (r.errors.empty() ? "" : r.errors[0]);
}

// Three load clients keep a long poll each; the server ends every wait and
// then delivers an alarm; every client records the 208 and the 201 with
// times in order, and quits on Stop.
TEST(DesktopClient, LoadRunRecordsEveryReply) {
    const int n = 3;
    // Counts the servers that reached their long wait; Wait(n) below returns only when all three
    // have arrived.
    test::Latch waiting;
    test::Gate release;
    std::atomic<int> quits{0};
    ScriptedServer server(
        [&](ServerConn& s, int i) {
            s.Send(kGreeting);
            s.ReadLine();
            s.Send("200 Send name\r\n");
            s.ReadLine();
            s.Send("200 Welcome\r\n");
            if (s.ReadLine() != "Poll\r\n") throw std::runtime_error("Poll");
            s.Send("200 Ok\r\n");
            waiting.Arrive();
            if (!release.Wait()) throw std::runtime_error("never released");
            s.Send("208 New event\r\n");
            if (s.ReadLine() != "Poll\r\n") throw std::runtime_error("second Poll");
            s.Send("201 Fire\r\n");
            // A longer timeout for Quit, because it comes only after run.Stop(), once all alarms
            // are recorded.
            if (s.ReadLine(10000) != "Quit\r\n") throw std::runtime_error("Quit");
            s.Send("200\r\n");
            ++quits;
        },
        n);
    LoadOptions o;
    o.port = server.Port();
    o.clients = n;
    o.alarmRepollMs = 60000;  // stays paused after the alarm until Stop
    LoadRun run(o);
    EXPECT_EQ(run.Start(), size_t(n));
    ASSERT_TRUE(waiting.Wait(n));
    release.Open();
    EXPECT_TRUE(run.WaitFor(
        [&](const std::vector<LoadEvent>& ev) {
            return std::count_if(ev.begin(), ev.end(), [](const LoadEvent& e) { return e.code == 201; }) == n;
        },
        10000));
    run.Stop();
    EXPECT_EQ(server.Finish(), "");
    EXPECT_EQ(quits.load(), n);
    EXPECT_TRUE(run.Errors().empty());
    auto logins = run.LoginTimes();
    ASSERT_EQ(logins.size(), size_t(n));
    for (const auto& t : logins) {
        EXPECT_TRUE(t.ok);
        EXPECT_LE(t.startNs, t.endNs);
    }
    auto events = run.Events();
    // Two events per client: the 208 that ends the wait and the 201 alarm from the following Poll.
    ASSERT_EQ(events.size(), size_t(2 * n));
    for (size_t c = 0; c < size_t(n); ++c) {
        std::vector<LoadEvent> mine;
        for (const auto& e : events)
            if (e.client == c) mine.push_back(e);
        ASSERT_EQ(mine.size(), 2u);
        EXPECT_EQ(mine[0].code, 208);
        EXPECT_EQ(mine[1].code, 201);
        EXPECT_EQ(mine[1].text, "Fire");
        // A client's 208 must not be timed after its 201.
        EXPECT_LE(mine[0].ns, mine[1].ns);
    }
}

}  // namespace
}  // namespace vorlak::desktoppeer

namespace vorlak::desktoppeer {
namespace {

TEST(DesktopClient, LoadRunCountsRefusedLogins) {
    test::Latch polling;
    ScriptedServer server(
        [&](ServerConn& s, int) {
            s.Send(kGreeting);
            std::string id = s.ReadLine();
            s.Send("200 Send name\r\n");
            s.ReadLine();
            // The client with index 1 sends id "2", so only that client is refused, as the "client
            // 1" error and logins[1] below show.
            if (id == "2\r\n") {
                s.Send("500-Error\r\n500 Station ID already connected\r\n");
                return;
            }
            s.Send("200 Welcome\r\n");
            if (s.ReadLine() != "Poll\r\n") throw std::runtime_error("Poll");
            s.Send("200 Ok\r\n");
            polling.Arrive();
            if (s.ReadLine(10000) != "Quit\r\n") throw std::runtime_error("Quit");
            s.Send("200\r\n");
        },
        3);
    LoadOptions o;
    o.port = server.Port();
    o.clients = 3;
    LoadRun run(o);
    // Start returns the number of clients that logged in, here 2 of 3, and the refusal is already
    // in Errors() when it returns.
    EXPECT_EQ(run.Start(), 2u);
    auto errors = run.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "client 1: Station ID already connected");
    auto logins = run.LoginTimes();
    EXPECT_TRUE(logins[0].ok);
    EXPECT_FALSE(logins[1].ok);
    EXPECT_TRUE(logins[2].ok);
    // Stop is called only after both clients sent Poll and got "200 Ok", so it has to end a long
    // wait.
    ASSERT_TRUE(polling.Wait(2));  // both in their long wait before the stop
    run.Stop();
    EXPECT_EQ(server.Finish(), "");
}

}  // namespace
}  // namespace vorlak::desktoppeer
