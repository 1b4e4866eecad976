// The simulated synchronization client over real loopback sockets, driven by
// a small scripted client that plays the service: every step of the
// conversation against bytes written by hand, the recorded conversation, the
// protocol checks on the service's side and the misbehaviour on demand.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "SyncClientPeer.h"
#include "SyncObjects.h"
#include "testutil/HexBytes.h"
#include "testutil/Loopback.h"

namespace vorlak::syncpeer {
namespace {

using testutil::Hex;

using testutil::B;

// Milliseconds on the steady clock, so timing checks are unaffected by changes to the wall clock.
// Only the difference between two calls means anything.
int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The service's end of the connection, written with plain sockets.
class Wire {
public:
    // Connects inside the constructor. A failed connect only leaves connected_ false, so a test
    // can assert on it, as the closed-port case does.
    explicit Wire(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // TCP_NODELAY sends each small frame as soon as it is written instead of holding it back
        // to combine it with later writes.
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Wire() { Close(); }
    bool Connected() const { return connected_; }

    // The whole frame must go out in one send call. A failing ASSERT here returns only from Send,
    // so the calling test keeps running.
    void Send(const std::string& bytes) {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // n bytes, or fewer when the peer ends the connection or the time runs out.
    std::string Read(size_t n, int timeoutMs = 3000) {
        std::string out;
        // The deadline covers the whole read, not each recv, so a trickling peer cannot stretch
        // the wait beyond timeoutMs.
        int64_t deadline = NowMs() + timeoutMs;
        while (out.size() < n) {
            int left = int(deadline - NowMs());
            if (left <= 0 || !WaitReadable(left)) break;
            char buf[4096];
            ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) {
                // Records how the peer ended the stream. A clean close reads 0, a reset shows as
                // ECONNRESET, and any other failure counts as "error". End() reports this later
                // without reading again.
                end_ = got == 0 ? "eof" : (errno == ECONNRESET ? "reset" : "error");
                break;
            }
            out.append(buf, size_t(got));
        }
        return out;
    }
    // How the peer ends the connection: "eof", "reset", or "open" when it
    // has not ended within timeoutMs; bytes that come first go to 'extra'.
    std::string End(int timeoutMs = 3000, std::string* extra = nullptr) {
        // Once a Read has met the end, the end is reported straight away.
        if (!end_.empty()) return end_;
        // Drains up to 1 MiB, so any bytes still in flight land in extra before the end is seen.
        // If time runs out first, the connection counts as "open".
        std::string more = Read(1 << 20, timeoutMs);
        if (extra) *extra = more;
        return end_.empty() ? "open" : end_;
    }
    // Nothing arrives and the connection stays open for ms.
    bool Quiet(int ms) {
        std::string extra;
        // Both stray bytes and an early close make this false.
        return End(ms, &extra) == "open" && extra.empty();
    }
    // fd_ is set to -1, so the destructor after an explicit Close does not close a second time.
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    // The opening exchange as the service makes it; returns the version bytes.
    std::string Open(const std::string& password = "pw", int32_t id = 7, const std::string& ini = "[A]\r\n\r\n") {
        std::string version = Read(6);
        Send(EncodePassword(password));
        EXPECT_EQ(Hex(Read(1)), "01");
        Send(EncodeOpeningTail(id, ini));
        return version;
    }

private:
    bool WaitReadable(int ms) {
        // poll also reports a hang-up or error as readable, so the following recv sees the end and
        // records it.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    int fd_ = -1;
    bool connected_ = false;
    std::string end_;
};

// Matches a substring, so tests name a distinctive part of a violation message rather than its
// full text.
bool HasViolation(TSyncClientPeer& peer, const std::string& part) {
    for (const auto& v : peer.Violations())
        if (v.find(part) != std::string::npos) return true;
    return false;
}

// "SyncData" reply data of the default answer: 0 errors, "OK".
const std::string kSyncDataOk = B({0, 0, 0, 0, 0x02, 0, 0, 0, 'O', 'K'});

// Every frame is written out by hand here rather than built with the encoders, so the peer is
// checked against bytes alone.
TEST(SyncClientPeer, AWholeConversationByteForByte) {
    TSyncClientPeer peer;
    peer.SetSyncData({3, "OK", std::string("m")});
    peer.QueueChangeInfo({1, "ab", corepeer::ListDelete(9)});
    peer.Start();
    Wire w(peer.Port());
    ASSERT_TRUE(w.Connected());

    EXPECT_EQ(Hex(w.Read(6)), Hex(B({0x01, 0, 0, 0, 0, 0})));
    w.Send(B({0x02, 0, 0, 0, 'p', 'w'}));
    EXPECT_EQ(Hex(w.Read(1)), "01");
    w.Send(B({0x07, 0, 0, 0, 0x07, 0, 0, 0, '[', 'A', ']', 0x0D, 0x0A, 0x0D, 0x0A}));

    w.Send(B({0x08, 0, 0, 0, 'S', 'y', 'n', 'c', 'D', 'a', 't', 'a', 0x00, 0x01, 0, 0, 0, 0}));
    // Head 01 01, then length 0x0F = 15, which is 4 error-count bytes + (4 + 2) for "OK" + (4 + 1)
    // for "m".
    EXPECT_EQ(Hex(w.Read(21)),
              Hex(B({0x01, 0x01, 0x0F, 0, 0, 0, 0x03, 0, 0, 0, 0x02, 0, 0, 0, 'O', 'K', 0x01, 0, 0, 0, 'm'})));

    w.Send(B({0x0D, 0, 0, 0}) + "GetChangeInfo" + B({0x00, 0x02, 0, 0, 0, 0}));
    // Length 0x10 = 16, which is the flag byte + (4 + 2) for "ab" + (4 + 5) for the list bytes
    // from ListDelete(9).
    EXPECT_EQ(Hex(w.Read(22)), Hex(B({0x02, 0x01, 0x10, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 'a', 'b', 0x05, 0, 0, 0, 0x06,
                                      0x09, 0, 0, 0})));

    w.Send(B({0x06, 0, 0, 0}) + "Config" + B({0x00, 0x03, 0x03, 0, 0, 0, 'x', 'y', 'z'}));
    // With no scripted Config reply, the parameters "xyz" come back as the reply data.
    EXPECT_EQ(Hex(w.Read(9)), Hex(B({0x03, 0x01, 0x03, 0, 0, 0, 'x', 'y', 'z'})));

    // the queued change list went with the first "GetChangeInfo" only
    w.Send(B({0x0D, 0, 0, 0}) + "GetChangeInfo" + B({0x00, 0x04, 0, 0, 0, 0}));
    // Length 9 is the flag byte 01 followed by two empty strings.
    EXPECT_EQ(Hex(w.Read(15)), Hex(B({0x04, 0x01, 0x09, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0})));

    w.Send(B({0x04, 0, 0, 0, 'Q', 'u', 'i', 't', 0x00, 0x05, 0, 0, 0, 0}));
    EXPECT_EQ(Hex(w.Read(2)), Hex(B({0x05, 0x00})));
    w.Close();

    // The service closed after Quit was answered, so the recorded end is "eof-after-quit" rather
    // than plain "eof".
    ASSERT_TRUE(peer.WaitForEnd(1));
    auto c = peer.Connections().at(0);
    EXPECT_EQ(c.end, "eof-after-quit");
    EXPECT_TRUE(c.accepted);
    EXPECT_EQ(c.password, "pw");
    EXPECT_EQ(c.syncSystemId, 7);
    EXPECT_EQ(c.ini, "[A]\r\n\r\n");
    ASSERT_EQ(c.commands.size(), 5u);
    const char* names[] = {"SyncData", "GetChangeInfo", "Config", "GetChangeInfo", "Quit"};
    for (size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(c.commands[i].name, names[i]);
        // The recorded sequences are exactly the ones sent, 1 to 5.
        EXPECT_EQ(c.commands[i].seq, i + 1);
    }
    EXPECT_EQ(c.commands[2].params, "xyz");
    EXPECT_TRUE(peer.Violations().empty()) << peer.Violations().front();
}

// With empty parameters and nothing scripted, the reply is data of length 0.
TEST(SyncClientPeer, ConfigRepliesWithScriptedBytesOrEchoesAnEmptyRest) {
    TSyncClientPeer peer;
    peer.Start();
    Wire w(peer.Port());
    w.Open();
    w.Send(EncodeCommand("Config", 1, ""));
    EXPECT_EQ(Hex(w.Read(6)), Hex(B({0x01, 0x01, 0, 0, 0, 0})));
    // Set between two commands, the new reply applies to the connection that is already open. It
    // sends 00 FF whatever the parameters are.
    peer.SetConfigReply(std::string("\x00\xFF", 2));
    w.Send(EncodeCommand("Config", 2, "abc"));
    EXPECT_EQ(Hex(w.Read(8)), Hex(B({0x02, 0x01, 0x02, 0, 0, 0, 0x00, 0xFF})));
    EXPECT_EQ(peer.Commands("Config").at(1).params, "abc");
}

// Each case scripts the answer to the password and checks the bytes. "Wrong password" comes from a
// refusal with a 14-byte text. RefusalDeclaring writes a count that does not match the bytes that
// follow it.
TEST(SyncClientPeer, OpeningAnswers) {
    struct Case {
        const char* what;
        OpeningScript script;
        std::string password;
        std::string answer;
        bool accepted;
    } cases[] = {
        {"refusal with a reason", OpeningScript::Refusal("Busy"), "pw", B({0x00, 0x04, 0, 0, 0, 'B', 'u', 's', 'y'}),
         false},
        {"answer byte 2", OpeningScript::Refusal("x", 2), "pw", B({0x02, 0x01, 0, 0, 0, 'x'}), false},
        {"wrong password", [] {
             // Only the expected password is set. Everything else keeps the default, which the
             // "right password" case shows accepts.
             OpeningScript s;
             s.expectedPassword = "right";
             return s;
         }(),
         "wrong", B({0x00, 0x0E, 0, 0, 0}) + "Wrong password", false},
        {"right password", [] {
             OpeningScript s;
             s.expectedPassword = "right";
             return s;
         }(),
         "right", B({0x01}), true},
        {"reason length -1", OpeningScript::RefusalDeclaring(-1), "pw", B({0x00, 0xFF, 0xFF, 0xFF, 0xFF}), false},
        {"reason length 0x7FFFFFFF", OpeningScript::RefusalDeclaring(0x7FFFFFFF, "ab"), "pw",
         B({0x00, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b'}), false},
        {"raw answer", [] {
             OpeningScript s;
             s.mode = OpeningScript::RawAnswer;
             s.raw = B({0x00, 0xFF, 0xFF, 0xFF, 0xFF});
             return s;
         }(),
         "pw", B({0x00, 0xFF, 0xFF, 0xFF, 0xFF}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSyncClientPeer peer;
        peer.SetOpening(c.script);
        peer.Start();
        Wire w(peer.Port());
        EXPECT_EQ(Hex(w.Read(6)), Hex(B({0x01, 0, 0, 0, 0, 0})));
        w.Send(EncodePassword(c.password));
        EXPECT_EQ(Hex(w.Read(c.answer.size())), Hex(c.answer));
        if (!c.accepted) {
            // A refused connection must stay silent and open for 50 ms. The test then closes it,
            // so every case ends in "eof".
            EXPECT_TRUE(w.Quiet(50)) << "a refusing client waits for the service to close";
        }
        w.Close();
        ASSERT_TRUE(peer.WaitForEnd(1));
        auto rec = peer.Connections().at(0);
        EXPECT_EQ(rec.accepted, c.accepted);
        // answered is true even for a refusal, because an answer byte was sent.
        EXPECT_TRUE(rec.answered);
        EXPECT_EQ(rec.password, c.password);
        EXPECT_EQ(rec.end, "eof");
    }
}

TEST(SyncClientPeer, OpeningFaults) {
    const std::string version = B({0x01, 0, 0, 0, 0, 0});
    {
        SCOPED_TRACE("never sends the version");
        TSyncClientPeer peer;
        // The peer holds back the version. Any byte the service sends meanwhile is recorded as a
        // violation mentioning "bytes while".
        peer.SetOpening(OpeningScript::Of(OpeningScript::SilentBeforeVersion));
        peer.Start();
        Wire w(peer.Port());
        EXPECT_TRUE(w.Quiet(150));
        w.Send("x");
        ASSERT_TRUE(peer.WaitFor([&] { return HasViolation(peer, "bytes while"); }));
    }
    {
        SCOPED_TRACE("version late");
        TSyncClientPeer peer;
        // The version parts become 02 00 | 00 00 | 34 12. The 300 ms delay is measured from before
        // the connect.
        OpeningScript s = OpeningScript::Of(OpeningScript::DelayVersion, 300);
        s.version[0] = 2;
        s.version[2] = 0x1234;
        peer.SetOpening(s);
        peer.Start();
        int64_t start = NowMs();
        Wire w(peer.Port());
        EXPECT_EQ(Hex(w.Open("pw", 1, "")), Hex(B({0x02, 0, 0, 0, 0x34, 0x12})));
        EXPECT_GE(NowMs() - start, 300);
        ASSERT_TRUE(peer.WaitFor([&] { return peer.Connections().at(0).openingDone; }));
    }
    struct Case {
        const char* what;
        OpeningScript::Mode mode;
        const char* end;
    } ends[] = {
        {"close after the version", OpeningScript::CloseAfterVersion, "eof"},
        {"reset after the version", OpeningScript::ResetAfterVersion, "reset"},
    };
    // The peer sends the six version bytes and then either closes or resets. Wire reports these as
    // "eof" and "reset".
    for (const auto& c : ends) {
        SCOPED_TRACE(c.what);
        TSyncClientPeer peer;
        peer.SetOpening(OpeningScript::Of(c.mode));
        peer.Start();
        Wire w(peer.Port());
        EXPECT_EQ(Hex(w.Read(6)), Hex(version));
        EXPECT_EQ(w.End(), c.end);
    }
    {
        SCOPED_TRACE("no answer to the password");
        TSyncClientPeer peer;
        // The peer reads the password but sends no answer. passwordRead becomes true while
        // answered stays false.
        peer.SetOpening(OpeningScript::Of(OpeningScript::SilentAfterPassword));
        peer.Start();
        Wire w(peer.Port());
        EXPECT_EQ(Hex(w.Read(6)), Hex(version));
        w.Send(EncodePassword("secret"));
        EXPECT_TRUE(w.Quiet(150));
        ASSERT_TRUE(peer.WaitFor([&] { return peer.Connections().at(0).passwordRead; }));
        EXPECT_FALSE(peer.Connections().at(0).answered);
    }
}

TEST(SyncClientPeer, QueuedOpeningsComeFirstThenTheDefault) {
    TSyncClientPeer peer;
    // A queued opening serves one connection. The second connection falls back to the default,
    // which accepts.
    peer.QueueOpening(OpeningScript::Refusal("first"));
    peer.Start();
    {
        Wire w(peer.Port());
        w.Read(6);
        w.Send(EncodePassword("pw"));
        // 10 bytes are the refusal byte 00, the count 05 00 00 00, and "first". The inner Wire
        // closes at the end of this block.
        EXPECT_EQ(Hex(w.Read(10)), Hex(B({0x00, 0x05, 0, 0, 0}) + "first"));
    }
    Wire w(peer.Port());
    w.Open();
    ASSERT_TRUE(peer.WaitFor([&] { return peer.Connections().size() == 2 && peer.Connections()[1].openingDone; }));
    EXPECT_FALSE(peer.Connections()[0].accepted);
    EXPECT_TRUE(peer.Connections()[1].accepted);
}

// The answer to "SyncData" (sequence 1) under each reply script.
TEST(SyncClientPeer, ReplyFaults) {
    // Copies a default ReplyScript and applies one change, so each case states only what differs
    // from normal.
    auto with = [](auto change) {
        ReplyScript s;
        change(s);
        return s;
    };
    // The normal reply is seq 01, kind 01 and length 0x0A = 10, which is the size of kSyncDataOk
    // (4 + 4 + 2).
    const std::string ok = B({0x01, 0x01, 0x0A, 0, 0, 0}) + kSyncDataOk;
    struct Case {
        const char* what;
        ReplyScript script;
        std::string bytes;
        const char* end;  // how the connection is left: "open", "eof", "reset"
    } cases[] = {
        {"normal", ReplyScript{}, ok, "open"},
        {"error text", ReplyScript::Fail("Unknown command: SyncData"),
         B({0x01, 0x03, 0x19, 0, 0, 0}) + "Unknown command: SyncData", "open"},
        {"kind 2", ReplyScript::OfKind(2), B({0x01, 0x02}), "open"},
        {"kind 7", ReplyScript::OfKind(7), B({0x01, 0x07}), "open"},
        {"length -1", with([](ReplyScript& s) {
             // Empty data is sent with a declared count of -1, written as FF FF FF FF.
             s.data = "";
             s.declaredLength = -1;
         }),
         B({0x01, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}), "open"},
        {"length 0x7FFFFFFF", with([](ReplyScript& s) {
             // The declared count 0x7FFFFFFF disagrees with the three data bytes that actually
             // follow.
             s.data = "abc";
             s.declaredLength = 0x7FFFFFFF;
         }),
         B({0x01, 0x01, 0xFF, 0xFF, 0xFF, 0x7F, 'a', 'b', 'c'}), "open"},
        {"trailing garbage", ReplyScript::WithData(kSyncDataOk + "zz"), B({0x01, 0x01, 0x0C, 0, 0, 0}) + kSyncDataOk + "zz",
         "open"},
        {"wrong sequence", with([](ReplyScript& s) { s.seqDelta = 1; }), B({0x02, 0x01, 0x0A, 0, 0, 0}) + kSyncDataOk,
         "open"},
        {"foreign replies of kinds 0, 1, 3 first", with([](ReplyScript& s) { s.foreignKinds = {0, 1, 3}; }),
         B({0x02, 0x00, 0x02, 0x01, 0x07, 0, 0, 0}) + "foreign" + B({0x02, 0x03, 0x0D, 0, 0, 0}) + "foreign reply" + ok,
         "open"},
        {"late", with([](ReplyScript& s) { s.delayMs = 50; }), ok, "open"},
        {"raw bytes", ReplyScript::Bytes(B({0x01, 0x01, 0x00})), B({0x01, 0x01, 0x00}), "open"},
        {"built from the sequence", with([](ReplyScript& s) {
             // build replaces the whole reply with bytes computed from the command's sequence.
             // Here 1 + 10 gives 0x0B with kind 00.
             s.build = [](uint8_t seq) { return EncodeReplyNone(uint8_t(seq + 10)); };
         }),
         B({0x0B, 0x00}), "open"},
        {"close mid-reply", with([](ReplyScript& s) { s.cutAfter = 3; }), ok.substr(0, 3), "eof"},
        {"reset mid-reply", with([](ReplyScript& s) {
             // Only the first 3 bytes of the normal reply go out, and then the peer resets instead
             // of closing.
             s.cutAfter = 3;
             s.resetAfterCut = true;
         }),
         ok.substr(0, 3), "reset"},
        {"close instead of the reply", ReplyScript::Of(ReplyScript::Close), "", "eof"},
        {"reset instead of the reply", ReplyScript::Of(ReplyScript::Reset), "", "reset"},
        {"silence", ReplyScript::Of(ReplyScript::Silent), "", "open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSyncClientPeer peer;
        peer.SetReply("SyncData", c.script);
        peer.Start();
        Wire w(peer.Port());
        w.Open();
        w.Send(EncodeCommand("SyncData", 1, ""));
        EXPECT_EQ(Hex(w.Read(c.bytes.size())), Hex(c.bytes));
        std::string extra;
        // Cases expected to stay open wait only 100 ms, because an end that never comes would
        // otherwise cost the full 3000 ms.
        EXPECT_EQ(w.End(std::string(c.end) == "open" ? 100 : 3000, &extra), c.end);
        // extra must be empty, so nothing may follow the scripted bytes.
        EXPECT_EQ(Hex(extra), "") << "nothing after the scripted bytes";
    }
}

TEST(SyncClientPeer, TrickledReplyComesByteByByte) {
    TSyncClientPeer peer;
    ReplyScript s;
    // With 16 reply bytes and a 10 ms pause before every byte after the first, the reply takes at
    // least 15 × 10 = 150 ms.
    s.trickleMs = 10;
    peer.SetReply("Quit", s);
    peer.SetReply("SyncData", s);
    peer.Start();
    Wire w(peer.Port());
    w.Open();
    int64_t start = NowMs();
    w.Send(EncodeCommand("SyncData", 1, ""));
    EXPECT_EQ(Hex(w.Read(16)), Hex(B({0x01, 0x01, 0x0A, 0, 0, 0}) + kSyncDataOk));
    EXPECT_GE(NowMs() - start, 15 * 10) << "a pause before each byte after the first";
}

// A queued change list goes with the first normal answer, not with a
// scripted failure before it; scripted data answer any command name.
TEST(SyncClientPeer, QueuedChangeListWaitsForANormalAnswer) {
    TSyncClientPeer peer;
    // The queued failure answers only the first "GetChangeInfo". The queued change list then goes
    // with the second answer.
    peer.QueueReply("GetChangeInfo", ReplyScript::Fail("Unknown command"));
    peer.QueueChangeInfo({0, "r", ""});
    peer.SetReply("Extra", ReplyScript::WithData("e"));
    peer.Start();
    Wire w(peer.Port());
    w.Open();
    w.Send(EncodeCommand("GetChangeInfo", 1, ""));
    EXPECT_EQ(Hex(w.Read(21)), Hex(B({0x01, 0x03, 0x0F, 0, 0, 0}) + "Unknown command"));
    w.Send(EncodeCommand("GetChangeInfo", 2, ""));
    // Length 10 is the flag 00 + (4 + 1) for "r" + an empty change string of 4 bytes.
    EXPECT_EQ(Hex(w.Read(16)), Hex(B({0x02, 0x01, 0x0A, 0, 0, 0, 0x00, 0x01, 0, 0, 0, 'r', 0, 0, 0, 0})));
    // A scripted reply is enough to answer a command name the peer does not otherwise handle.
    w.Send(EncodeCommand("Extra", 3, ""));
    EXPECT_EQ(Hex(w.Read(7)), Hex(B({0x03, 0x01, 0x01, 0, 0, 0, 'e'})));
}

TEST(SyncClientPeer, SilenceHoldsTheReplyAndFlagsAnotherCommand) {
    TSyncClientPeer peer;
    // A silent script holds back the reply to sequence 1. The next command, sent while that reply
    // is still owed, is recorded as a violation.
    peer.QueueReply("GetChangeInfo", ReplyScript::Of(ReplyScript::Silent));
    peer.Start();
    Wire w(peer.Port());
    w.Open();
    w.Send(EncodeCommand("GetChangeInfo", 1, ""));
    EXPECT_TRUE(w.Quiet(150));
    w.Send(EncodeCommand("GetChangeInfo", 2, ""));
    // Only the reply to sequence 2 arrives. The held reply to sequence 1 never comes.
    EXPECT_EQ(Hex(w.Read(15)), Hex(B({0x02, 0x01, 0x09, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0})));
    EXPECT_TRUE(HasViolation(peer, "before the reply to \"GetChangeInfo\""));
}

TEST(SyncClientPeer, ChecksTheServiceSide) {
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        std::string violation;
    } cases[] = {
        {"marker byte", {EncodeCommand("SyncData", 1, "", 1)}, "marker byte 1"},
        {"sequence 0", {EncodeCommand("SyncData", 0, "")}, "sequence 0"},
        {"sequence skipped", {EncodeCommand("SyncData", 1, ""), EncodeCommand("Quit", 3, "")},
         "sequence 3, expected 2"},
        {"unknown command", {EncodeCommand("Foo", 1, "")}, "unknown command"},
        {"parameters to SyncData", {EncodeCommand("SyncData", 1, "x")}, "1 parameter bytes"},
        {"parameters to Quit", {EncodeCommand("Quit", 1, "ab")}, "2 parameter bytes"},
        {"a command after Quit", {EncodeCommand("Quit", 1, ""), EncodeCommand("SyncData", 2, "")}, "after Quit"},
    };
    // For each case, the test waits until the peer has recorded all the sent commands and then
    // polls until the matching violation appears, printing them all if it never does.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSyncClientPeer peer;
        peer.Start();
        Wire w(peer.Port());
        w.Open();
        for (const auto& f : c.frames) w.Send(f);
        ASSERT_TRUE(peer.WaitForCommands("", c.frames.size()));
        ASSERT_TRUE(peer.WaitFor([&] { return HasViolation(peer, c.violation); })) << ::testing::PrintToString(
            peer.Violations());
    }
    {
        SCOPED_TRACE("bytes after Quit, then the end");
        TSyncClientPeer peer;
        peer.Start();
        Wire w(peer.Port());
        w.Open();
        w.Send(EncodeCommand("Quit", 1, ""));
        EXPECT_EQ(Hex(w.Read(2)), "01 00");
        // Two bytes sent after the Quit reply are counted and reported once the service closes.
        w.Send(B({0x01, 0x00}));
        w.Close();
        ASSERT_TRUE(peer.WaitForEnd(1));
        EXPECT_TRUE(HasViolation(peer, "2 bytes after Quit")) << ::testing::PrintToString(peer.Violations());
    }
    // an unknown command is answered with an error text
    TSyncClientPeer peer;
    // An unknown name gets a kind 3 reply carrying "Unknown command: Foo" (20 = 0x14 bytes), so 6
    // + 20 = 26 bytes in all.
    peer.Start();
    Wire w(peer.Port());
    w.Open();
    w.Send(EncodeCommand("Foo", 1, ""));
    EXPECT_EQ(Hex(w.Read(26)), Hex(B({0x01, 0x03, 0x14, 0, 0, 0}) + "Unknown command: Foo"));
}

TEST(SyncClientPeer, SequenceContinuesAcrossConnections) {
    TSyncClientPeer peer;
    peer.Start();
    {
        Wire w(peer.Port());
        w.Open();
        w.Send(EncodeCommand("SyncData", 254, ""));
        w.Send(EncodeCommand("Quit", 255, ""));
        // 18 bytes are the 16-byte SyncData reply followed by the 2-byte Quit reply. Each byte
        // renders as 3 hex characters, so substr(48) skips 16 bytes and leaves "FF 00".
        EXPECT_EQ(Hex(w.Read(18)).substr(48), "FF 00");
    }
    Wire w(peer.Port());
    w.Open();
    // Sequence 1 is accepted here right after 255 from the previous connection, so the expected
    // sequence carries over between connections and wraps from 255 to 1.
    w.Send(EncodeCommand("SyncData", 1, ""));
    w.Send(EncodeCommand("Quit", 2, ""));
    w.Read(18);
    EXPECT_TRUE(peer.Violations().empty()) << peer.Violations().front();
    w.Send(EncodeCommand("SyncData", 1, ""));  // a restart at 1 is not the successor of 2
    ASSERT_TRUE(peer.WaitFor([&] { return HasViolation(peer, "sequence 1, expected 3"); }));
}

// The peer measures the time from the end that follows Quit to the next connection. The test
// bounds that gap by its own timestamps taken around the close and the reopen.
TEST(SyncClientPeer, GapFromTheEndAfterQuitToTheNextConnection) {
    TSyncClientPeer peer;
    peer.Start();
    int64_t closed;
    {
        Wire w(peer.Port());
        w.Open();
        w.Send(EncodeCommand("Quit", 1, ""));
        EXPECT_EQ(Hex(w.Read(2)), "01 00");
        w.Close();
        closed = NowMs();
        ASSERT_TRUE(peer.WaitForEnd(1));
    }
    Wire w(peer.Port());
    w.Open();
    ASSERT_TRUE(peer.WaitForConnections(2));
    int64_t opened = NowMs();
    auto gaps = peer.GapsAfterQuit();
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_LE(int64_t(gaps[0]), opened - closed + 2) << "the two clocks round to whole ms";
    EXPECT_EQ(peer.Connections().at(0).end, "eof-after-quit");
}

TEST(SyncClientPeer, MalformedFramesFromTheServiceEndTheConnection) {
    struct Case {
        const char* what;
        bool opened;
        std::string bytes;
    } cases[] = {
        {"password length -1", false, B({0xFF, 0xFF, 0xFF, 0xFF})},
        {"configuration text over the limit", false, EncodePassword("pw") + B({1, 0, 0, 0, 0x01, 0x10, 0, 0})},
        {"command name length 0x7FFFFFFF", true, B({0xFF, 0xFF, 0xFF, 0x7F})},
        {"parameter length -1", true, B({0x04, 0, 0, 0, 'Q', 'u', 'i', 't', 0, 1, 0xFF, 0xFF, 0xFF, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TSyncClientPeer peer;
        // The configuration text case declares 0x1001 = 4097 bytes, one over this limit.
        peer.SetMaxLength(4096);
        peer.Start();
        Wire w(peer.Port());
        if (c.opened) {
            w.Open();
        } else {
            w.Read(6);
        }
        // Each bad length makes the peer close the connection (seen as "eof"), record the end as
        // "malformed", and log a violation.
        w.Send(c.bytes);
        std::string extra;
        EXPECT_EQ(w.End(3000, &extra), "eof");
        ASSERT_TRUE(peer.WaitForEnd(1));
        EXPECT_EQ(peer.Connections().at(0).end, "malformed");
        EXPECT_FALSE(peer.Violations().empty());
    }
}

// Builds a change list from three object builders, checks the exact reply bytes, then decodes the
// list back. The actions come back in order as kinds 4, 1, 6 with ids 501, 10 and 3, and no bytes
// are left over.
TEST(SyncClientPeer, ChangeListsFromTheObjectBuilders) {
    TSyncClientPeer peer;
    corepeer::SyncConfig moved;
    moved.host = "10.0.0.9";
    moved.port = 5000;
    std::string actions = corepeer::ListAdd(corepeer::DepartmentForm(501, "D", {7})) +
                          corepeer::ListUpdate(corepeer::SyncSystemForm(10, "Self", moved)) +
                          corepeer::ListDelete(3);
    peer.SetChangeInfo({0, std::string(3, 'r'), actions});
    peer.Start();
    Wire w(peer.Port());
    w.Open();
    w.Send(EncodeCommand("GetChangeInfo", 1, ""));
    std::string want = EncodeReplyData(1, EncodeChangeInfo(0, "rrr", actions));
    EXPECT_EQ(Hex(w.Read(want.size())), Hex(want));
    // the three actions read back one after another
    std::string_view rest = actions;
    uint8_t kinds[] = {4, 1, 6};
    int32_t ids[] = {501, 10, 3};
    for (int i = 0; i < 3; ++i) {
        corepeer::ListAction a;
        size_t used = 0;
        std::string error;
        ASSERT_TRUE(corepeer::DecodeListAction(rest, a, used, error)) << error;
        EXPECT_EQ(a.action, kinds[i]);
        EXPECT_EQ(a.id, ids[i]);
        rest.remove_prefix(used);
    }
    EXPECT_TRUE(rest.empty());
}

TEST(SyncClientPeer, StopEndsAReplyTheServiceDoesNotRead) {
    TSyncClientPeer peer;
    // 32 MiB of record bytes are needed so the send blocks once the service stops reading.
    peer.SetChangeInfo({1, std::string(32 << 20, 'r'), ""});  // more than the socket buffers hold
    peer.Start();
    Wire w(peer.Port());
    w.Open();
    w.Send(EncodeCommand("GetChangeInfo", 1, ""));
    // The peer builds the whole 32 MiB reply before its first byte goes out, which takes
    // seconds on a loaded machine: wait for the head with a generous bound.
    EXPECT_EQ(w.Read(6, 60000).size(), 6u);  // the head arrived; the rest is not read
    // Stop must return even while the reply is stuck in a blocked send. The connection's end is
    // then "stopped".
    peer.Stop();
    EXPECT_EQ(peer.Connections().at(0).end, "stopped");
}

TEST(SyncClientPeer, StopEndsAHeldConnection) {
    TSyncClientPeer peer;
    // The connection is held before the version is sent. Stop closes it, and the service sees a
    // clean end.
    peer.SetOpening(OpeningScript::Of(OpeningScript::SilentBeforeVersion));
    peer.Start();
    Wire w(peer.Port());
    ASSERT_TRUE(peer.WaitForConnections(1));
    peer.Stop();
    EXPECT_EQ(peer.Connections().at(0).end, "stopped");
    EXPECT_EQ(w.End(), "eof");
}

TEST(SyncClientPeer, NoListenerAndAQueueThatNeverAccepts) {
    {
        SCOPED_TRACE("closed port");
        testutil::TReservedPort closed;
        // Nothing accepts on the reserved port, so the connect fails and Connected() is false.
        Wire w(closed.Port());
        EXPECT_FALSE(w.Connected());
    }
    SCOPED_TRACE("never accepting");
    TSyncClientPeer peer;
    peer.StartNeverAccepting();
    // A non-blocking connect shows whether the handshake finishes. EINPROGRESS, followed by no
    // POLLOUT within 300 ms, means the connection was never completed.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.Port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(r != 0 && errno == EINPROGRESS) << "the connect must not complete at once";
    pollfd p{fd, POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "the connect is left unanswered";
    ::close(fd);
    EXPECT_EQ(peer.ConnectionCount(), 0);
}

// The program as the demo runs it: its options reach the answers, and it
// ends on SIGTERM with a report of what the service did wrong.
TEST(SyncClientPeerProgram, AnswersAsItsOptionsSay) {
    // The child's standard output goes to a pipe. The parent closes its copy of the write end, so
    // reading sees end-of-file once the child exits.
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    const char* argv[] = {SYNC_CLIENT_PEER_PROGRAM, "--port", "0", "--password", "s3", "--version", "2.5.9",
                          "--errors", "2", "--messages", "m", "--add-department", "501:D:7", "--fail",
                          "Config:no config", nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    char line[512];
    unsigned port = 0;
    // Port 0 lets the program pick a port. Lines are read until one matches the listening message.
    // sscanf leaves port at 0 for any other line.
    while (port == 0 && std::fgets(line, sizeof line, lines))
        std::sscanf(line, "sync_client_peer listening on 127.0.0.1:%u", &port);
    ASSERT_NE(port, 0u);
    {
        Wire w{uint16_t(port)};
        // "--version 2.5.9" appears as 02 00 05 00 09 00.
        EXPECT_EQ(Hex(w.Read(6)), Hex(B({0x02, 0, 0x05, 0, 0x09, 0})));
        w.Send(EncodePassword("s3"));
        EXPECT_EQ(Hex(w.Read(1)), "01");
        w.Send(EncodeOpeningTail(10, ""));
        w.Send(EncodeCommand("SyncData", 1, ""));
        // "--errors 2" and "--messages m" shape the SyncData reply.
        std::string sync = EncodeReplyData(1, EncodeSyncDataReply(2, "OK", std::string("m")));
        EXPECT_EQ(Hex(w.Read(sync.size())), Hex(sync));
        w.Send(EncodeCommand("GetChangeInfo", 2, ""));
        std::string changes =
            EncodeReplyData(2, EncodeChangeInfo(1, "", corepeer::ListAdd(corepeer::DepartmentForm(501, "D", {7}))));
        EXPECT_EQ(Hex(w.Read(changes.size())), Hex(changes));
        w.Send(EncodeCommand("GetChangeInfo", 3, ""));  // the changes went with the first one
        std::string none = EncodeReplyData(3, EncodeChangeInfo(1, "", ""));
        EXPECT_EQ(Hex(w.Read(none.size())), Hex(none));
        w.Send(EncodeCommand("Config", 4, "x"));
        // "--fail Config:no config" turns the Config reply into kind 3 with that text.
        std::string fail = EncodeReplyError(4, "no config");
        EXPECT_EQ(Hex(w.Read(fail.size())), Hex(fail));
        // Sequence 5 is skipped on purpose. The violation is only checked in the report printed
        // after SIGTERM.
        w.Send(EncodeCommand("Quit", 6, ""));  // sequence 5 skipped
        EXPECT_EQ(Hex(w.Read(2)), "06 00");
    }
    std::string rest;
    bool ended = false;
    // Collects the report lines until the connection's end is printed, so the password check below
    // runs on output that is complete.
    while (std::fgets(line, sizeof line, lines)) {
        rest += line;
        if (rest.find("ended: eof-after-quit") != std::string::npos) {
            ended = true;
            break;
        }
    }
    EXPECT_TRUE(ended) << rest;
    EXPECT_NE(rest.find("password len=2"), std::string::npos) << rest;
    // The report shows the password's length but never the password itself.
    EXPECT_EQ(rest.find("s3"), std::string::npos) << "the password is never printed";
    // After SIGTERM, the rest of the output is read until the pipe closes, and then the exit
    // status must be 0.
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    while (std::fgets(line, sizeof line, lines)) rest += line;
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(rest.find("violation: connection 1: \"Quit\" sequence 6, expected 5"), std::string::npos) << rest;
    std::fclose(lines);
}

// Every bad option must end the program with exit status 2. The cases are a port over 65535, a
// version with two parts, a non-numeric error count, a department with only an id, a failure with
// no text, an unknown option, and an option missing its value.
TEST(SyncClientPeerProgram, RefusesBadOptions) {
    struct Case {
        std::vector<const char*> args;
    } cases[] = {
        {{"--port", "70000"}},
        {{"--version", "1.2"}},
        {{"--errors", "x"}},
        {{"--add-department", "501"}},
        {{"--fail", "Config"}},
        {{"--bogus"}},
        {{"--port"}},
    };
    for (const auto& c : cases) {
        std::vector<const char*> argv{SYNC_CLIENT_PEER_PROGRAM};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // Standard error goes to /dev/null so the usage messages do not clutter the test output.
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv.data()), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.args[0];
    }
}

}  // namespace
}  // namespace vorlak::syncpeer
