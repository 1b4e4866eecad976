// The adapter farm as a process of its own: several simulated adapters on
// their own pseudo-terminals and TCP ports, driven through the control line
// protocol, reached by the driver through the real serial and TCP channels.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "ChannelAttach.h"
#include "Ds2480bSim.h"
#include "SerialChannel.h"
#include "SocketChannel.h"
#include "TestSupport.h"
#include "ow.h"

extern char** environ;

using namespace vorlak;
using namespace std::chrono_literals;

namespace {

const char* kKey = "00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD-EE-FF-01-02-03-04-05-06-07-08";

// The farm program with a control connection.
class FarmProcess {
public:
    // extra: further arguments; lines: receives what the program printed before "CONTROL".
    explicit FarmProcess(std::vector<std::string> extra = {}, std::vector<std::string>* lines = nullptr) {
        int out[2];
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<std::string> args = {VORLAK_FARM_PROGRAM, "--control", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, VORLAK_FARM_PROGRAM, &fa, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        FILE* f = ::fdopen(out[0], "r");
        char line[256];
        int port = -1;
        while (std::fgets(line, sizeof line, f)) {
            std::string l(line);
            if (!l.empty() && l.back() == '\n') l.pop_back();
            if (l.rfind("CONTROL ", 0) == 0) {
                port = std::stoi(l.substr(8));
                break;
            }
            if (lines) lines->push_back(l);
        }
        std::fclose(f);
        if (port < 0) {  // the program ended before it listened, or never started
            if (pid_ > 0) ::waitpid(pid_, &exitStatus_, 0);
            pid_ = -1;
            return;
        }
        control_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(port));
        EXPECT_EQ(::connect(control_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        timeval tv = {10, 0};
        ::setsockopt(control_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FarmProcess() {
        if (pid_ <= 0) return;
        ::close(control_);
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    // The exit status when the program ended on its own before listening; -1 while it runs.
    int EndedWith() const { return pid_ < 0 && WIFEXITED(exitStatus_) ? WEXITSTATUS(exitStatus_) : -1; }
    // One control line and its reply line.
    std::string Do(const std::string& line) {
        std::string l = line + "\n";
        EXPECT_EQ(::send(control_, l.data(), l.size(), MSG_NOSIGNAL), ssize_t(l.size()));
        std::string reply;
        char c;
        while (::recv(control_, &c, 1, 0) == 1 && c != '\n') reply += c;
        return reply;
    }
    // The result words of an "OK" reply.
    std::vector<std::string> Ok(const std::string& line) {
        std::string reply = Do(line);
        EXPECT_EQ(reply.rfind("OK", 0), 0u) << line << " -> " << reply;
        std::istringstream in(reply);
        std::vector<std::string> words;
        std::string w;
        in >> w;
        while (in >> w) words.push_back(w);
        return words;
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    int exitStatus_ = 0;
};

TOWRom Rom(const std::string& hex) {
    TOWRom r{};
    for (size_t i = 0; i < 8; ++i) r[i] = uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return r;
}

std::string Hex(const TOWRom& r) {
    char buf[17];
    for (size_t i = 0; i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", r[i]);
    return buf;
}

// The controller's way of joining a driver to a channel.
void Connect(TOWNet& net, TCustomChannel& ch) { sim::AttachChannel(net, ch); }

std::set<std::string> Search(TOWNet& net) {
    std::set<std::string> found;
    for (bool more = net.owSearchFirst(true, false); more; more = net.owSearchNext(true, false)) {
        EXPECT_TRUE(found.insert(Hex(net.Rom)).second) << "found twice: " << Hex(net.Rom);
        if (found.size() > 1100) break;
    }
    return found;
}

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Waits for bytes that should come: long enough for a sanitizer build on a
// busy machine. Bytes that should not come are waited for kSilenceMs only.
constexpr uint32_t kAnswerMs = 10000, kSilenceMs = 300;

// A TCP channel open to a farm port, the password sent and up to two reply
// bytes read, of which `expected` should come.
std::unique_ptr<TTCPChannel> OpenTcp(int port, const std::string& password, std::string* reply,
                                     const std::string& key = "", int expected = 2) {
    auto tcp = std::make_unique<TTCPChannel>();
    if (!key.empty()) {
        tcp->Encryption = true;
        tcp->SetEncryptionKey(key);
    }
    tcp->SetAddress("127.0.0.1:" + std::to_string(port));
    tcp->SetReadTimeout(kAnswerMs);
    tcp->OnStatus = [password, reply, expected](TCustomChannel& c) {
        if (c.Status() != 2) return;
        if (!password.empty()) c.WriteSecret(password);
        uint8_t buf[2];
        reply->clear();
        for (int i = 0; i < 2 && c.ReadExact(buf + i, 1, false, i < expected ? kAnswerMs : kSilenceMs); ++i)
            *reply += char(buf[i]);
    };
    try {
        for (int i = 0; i < 2000 && !tcp->ConnectThrottled(30000); ++i) std::this_thread::sleep_for(5ms);
    } catch (const Exception&) {
        // a connection closed during the exchange: the channel stays closed
    }
    return tcp;
}

class FarmTest : public ::testing::Test {
protected:
    void TearDown() override { SetSerialDevicePattern("/dev/ttyS%d"); }
    std::unique_ptr<TSerialChannel> OpenPty(const std::string& linkName) {
        SetSerialDevicePattern(dir.Path() + "/" + linkName + "%d");
        auto ch = std::make_unique<TSerialChannel>();
        ch->SetAddress("1");
        ch->SetReadTimeout(kAnswerMs);
        ch->Open();
        EXPECT_TRUE(ch->IsOpen());
        return ch;
    }
    test::TempDir dir;
    FarmProcess farm;
};

TEST_F(FarmTest, ControlLinesAreCheckedAndAnswered) {
    farm.Ok("adapter a pty " + dir.Path() + "/a0");
    const std::string rom = farm.Ok("temp a 28 1 20")[0];
    EXPECT_EQ(rom, "2801000000000029");
    struct Case {
        const char* line;
        const char* reply;
    } cases[] = {
        {"", "ERR empty line"},
        {"nonsense a", "ERR unknown command nonsense"},
        {"devices b", "ERR no adapter b"},
        {"adapter a pty /tmp/x", "ERR adapter a exists"},
        {"adapter b/c tcp 0", "ERR bad adapter name"},
        {"adapter b tcp 0 mode=sideways", "ERR bad mode sideways"},
        {"adapter b tcp 0 key=00-11", "ERR bad key length"},
        {"adapter b tcp 70000", "ERR bad number: 70000"},
        {"adapter b serial 1", "ERR transport must be pty or tcp"},
        {"temp a 26 2 20", "ERR not a temperature family"},
        {"temp a 28 1 20", "ERR device 2801000000000029 exists"},
        {"temp a 28 2 warm", "ERR bad number: warm"},
        {"temp a 28 2 nan", "ERR bad number: nan"},
        {"temp a 28 281474976710656 20", "ERR bad number: 281474976710656"},
        {"bus a 0 28 1", "ERR bad number: 0"},
        {"bus a 1001 28 1", "ERR bad number: 1001"},
        {"set-temp a 28010000000000 1", "ERR bad rom: 28010000000000"},
        {"set-temp a 28010000000000ZZ 1", "ERR bad number: ZZ"},
        {"set-volt a 2801000000000029 5 2", "ERR no such device of that kind"},
        {"ledger a 2801000000000029", "ERR no such device of that kind"},
        {"rate a 2801000000000029 1 1", "ERR no such device of that kind"},
        {"fault a sideways", "ERR unknown fault sideways"},
        {"fault a drop-after", "ERR wrong number of words for fault"},
        {"remove a 2802000000000000", "ERR no such device of that kind"},
        {"set-temp a 2801000000000029 -3.5", "OK"},
        {"fault a endless-search", "OK"},
        {"fault a none", "OK"},
    };
    for (const auto& c : cases) EXPECT_EQ(farm.Do(c.line), c.reply) << c.line;
    // A line longer than the limit is refused whole; the connection still works.
    EXPECT_EQ(farm.Do(std::string(5000, 'x')), "ERR line too long");
    EXPECT_EQ(farm.Do("devices a"), "OK " + rom);
}

// A script sets the farm up before it listens; a refused line ends it.
TEST(FarmScript, LinesRunBeforeTheControlPortOpens) {
    test::TempDir dir;
    const std::string script = dir.Path() + "/farm.txt";
    {
        FILE* f = std::fopen(script.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fprintf(f, "# two buses\nadapter a pty %s/a0\n\n  temp a 28 1 20\nadapter b tcp 0\nbus b 64 3A 5\n",
                     dir.Path().c_str());
        std::fclose(f);
    }
    {
        std::vector<std::string> lines;
        FarmProcess farm({"--script", script}, &lines);
        ASSERT_EQ(farm.EndedWith(), -1);
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0].rfind("OK PTY /dev/pts/", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1], "OK 2801000000000029");
        EXPECT_EQ(lines[2].rfind("OK TCP ", 0), 0u) << lines[2];
        EXPECT_EQ(lines[3], "OK 64");
        EXPECT_EQ(farm.Ok("devices a"), std::vector<std::string>{"2801000000000029"});
        EXPECT_EQ(farm.Ok("devices b").size(), 64u);
    }
    {
        FILE* f = std::fopen(script.c_str(), "a");
        std::fprintf(f, "temp a 26 2 20\n");
        std::fclose(f);
        std::vector<std::string> lines;
        FarmProcess farm({"--script", script}, &lines);
        EXPECT_EQ(farm.EndedWith(), 1);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "ERR not a temperature family");
    }
}

// Three adapters in one process, each with its own bus; devices change at run
// time and every adapter shows only its own.
TEST_F(FarmTest, SeveralAdaptersEachWithItsOwnBus) {
    farm.Ok("adapter s pty " + dir.Path() + "/s0");
    const int plain = std::stoi(farm.Ok("adapter t tcp 0")[1]);
    const int secured = std::stoi(farm.Ok(std::string("adapter u tcp 0 password=farm-pw key=") + kKey)[1]);
    const std::string s1 = farm.Ok("temp s 28 1 21.5")[0];
    const std::string t1 = farm.Ok("temp t 10 2 -3.5")[0];
    const std::string u1 = farm.Ok("battery u 3 5 2.5 25")[0];
    const std::string u2 = farm.Ok("counter u 4 7 9")[0];
    farm.Ok("conversion s " + s1 + " 40");
    farm.Ok("conversion t " + t1 + " 40");

    auto serial = OpenPty("s");
    std::string replyT, replyU;
    auto tcpT = OpenTcp(plain, "", &replyT);
    auto tcpU = OpenTcp(secured, "farm-pw", &replyU, kKey);
    ASSERT_TRUE(tcpT->IsOpen());
    ASSERT_TRUE(tcpU->IsOpen());
    EXPECT_EQ(replyT, "OK");
    EXPECT_EQ(replyU, "OK");
    EXPECT_TRUE(tcpU->EncryptActive());

    TOWNet ns, nt, nu;
    Connect(ns, *serial);
    Connect(nt, *tcpT);
    Connect(nu, *tcpU);
    for (TOWNet* n : {&ns, &nt, &nu}) ASSERT_TRUE(n->owDetect());
    nt.OnSleep = [](uint32_t) {};  // the pauses between the three reads of family 10
    EXPECT_EQ(Search(ns), std::set<std::string>{s1});
    EXPECT_EQ(Search(nt), std::set<std::string>{t1});
    EXPECT_EQ(Search(nu), (std::set<std::string>{u1, u2}));

    double v = 0;
    EXPECT_TRUE(ns.ReadTemperature(Rom(s1), true, v, false));
    EXPECT_DOUBLE_EQ(v, 21.5);
    EXPECT_TRUE(nt.ReadTemperature(Rom(t1), true, v, false));
    EXPECT_DOUBLE_EQ(v, -3.5);
    EXPECT_TRUE(nu.ReadHumidity(Rom(u1), v));
    EXPECT_NEAR(v, (0.5 - 0.16) * 161.29 / (1.0546 - 0.00216 * 25), 1e-9);
    int32_t a = 0, b = 0;
    EXPECT_TRUE(nu.ReadCounters(Rom(u2), false, a, b));
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 9);

    // Changes at run time: a value, a device plugged in, one unplugged.
    farm.Ok("set-temp s " + s1 + " 30.25");
    EXPECT_TRUE(ns.ReadTemperature(Rom(s1), true, v, false));
    EXPECT_DOUBLE_EQ(v, 30.25);
    EXPECT_EQ(farm.Ok("conversions s " + s1), std::vector<std::string>{"2"});
    EXPECT_EQ(farm.Ok("conversions t " + t1), std::vector<std::string>{"3"});
    const std::string s2 = farm.Ok("romonly s 3A 99")[0];
    EXPECT_EQ(Search(ns), (std::set<std::string>{s1, s2}));
    farm.Ok("remove s " + s1);
    EXPECT_EQ(Search(ns), std::set<std::string>{s2});
    EXPECT_FALSE(ns.ReadTemperature(Rom(s1), true, v, false));

    const auto listed = farm.Ok("adapters");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[1], "t=tcp:" + std::to_string(plain));
    const auto stats = farm.Ok("stats u");
    EXPECT_EQ(stats[2], "connections=1");
}

// Closing and reopening the port, or reconnecting over TCP, is no break: the
// chip stays in the mode the host left it in. Only an adapter that asks for
// it power-cycles at each connection.
TEST_F(FarmTest, ChipKeepsItsStateAcrossReopenAndReconnect) {
    farm.Ok("adapter s pty " + dir.Path() + "/s0");
    const int keep = std::stoi(farm.Ok("adapter t tcp 0")[1]);
    const int cycle = std::stoi(farm.Ok("adapter u tcp 0 powercycle-on-connect")[1]);
    farm.Ok("romonly s 28 1");

    // Timing byte, then data mode; a data byte FF comes back as the bus read.
    const std::string toData = "\xC1\xE1";
    auto probe = [](TCustomChannel& ch, bool answered) {
        ch.WriteString("\xFF");
        uint8_t got = 0;
        return ch.ReadExact(&got, 1, false, answered ? kAnswerMs : kSilenceMs) ? std::string(1, char(got))
                                                                               : std::string();
    };
    {
        auto serial = OpenPty("s");
        serial->WriteString(toData);
        EXPECT_EQ(probe(*serial, true), "\xFF");
        serial->Close();
        serial->Open();
        EXPECT_EQ(probe(*serial, true), "\xFF") << "the reopened port found a reset chip";
    }
    for (int port : {keep, cycle}) {
        SCOPED_TRACE(port);
        std::string reply;
        auto tcp = OpenTcp(port, "", &reply);
        ASSERT_TRUE(tcp->IsOpen());
        tcp->WriteString(toData);
        EXPECT_EQ(probe(*tcp, true), "\xFF");
        tcp.reset();
        tcp = OpenTcp(port, "", &reply);
        ASSERT_TRUE(tcp->IsOpen());
        // After a power-cycle the FF is taken as the timing byte and not answered.
        EXPECT_EQ(probe(*tcp, port == keep), port == keep ? "\xFF" : "");
        // Either way the driver finds the chip.
        TOWNet net;
        Connect(net, *tcp);
        EXPECT_TRUE(net.owDetect());
    }
}

// Pulses arrive steadily while a reader takes and clears the counts: the
// ledger accounts for every pulse, and a failing clear leaves them on the device.
TEST_F(FarmTest, CounterPulsesAreAllAccountedFor) {
    farm.Ok("adapter s pty " + dir.Path() + "/s0");
    const std::string c = farm.Ok("counter s 1 0 0")[0];
    farm.Ok("rate s " + c + " 2000 150");
    auto serial = OpenPty("s");
    TOWNet net;
    Connect(net, *serial);
    ASSERT_TRUE(net.owDetect());

    int64_t takenA = 0, takenB = 0;
    const auto until = std::chrono::steady_clock::now() + 400ms;
    int reads = 0;
    while (std::chrono::steady_clock::now() < until || reads < 3) {
        int32_t a = -1, b = -1;
        ASSERT_TRUE(net.ReadCounters(Rom(c), true, a, b));
        takenA += a;
        takenB += b;
        ++reads;
        std::this_thread::sleep_for(20ms);
    }
    farm.Ok("rate s " + c + " 0 0");
    farm.Ok("pulses s " + c + " 5 3");
    int32_t a = -1, b = -1;
    ASSERT_TRUE(net.ReadCounters(Rom(c), true, a, b));
    takenA += a;
    takenB += b;
    auto l = farm.Ok("ledger s " + c);
    ASSERT_EQ(l.size(), 8u);
    auto n = [&](size_t i) { return std::stoll(l[i]); };
    EXPECT_GT(n(0), 400);  // about 2000 per second for 0.4 s
    // What the reader took plus what arrived between a read and its clear.
    EXPECT_EQ(n(2) - n(6), takenA);
    EXPECT_EQ(n(3) - n(7), takenB);
    EXPECT_EQ(n(0), n(2));  // nothing left on the device
    EXPECT_EQ(n(1), n(3));
    EXPECT_EQ(l[4], "0");

    farm.Ok("clear-fails s " + c + " 1");
    farm.Ok("pulses s " + c + " 11 0");
    EXPECT_FALSE(net.ReadCounters(Rom(c), true, a, b));
    EXPECT_EQ(a, 11);
    const int64_t clearedBefore = n(2);
    l = farm.Ok("ledger s " + c);
    EXPECT_EQ(l[4], "11");
    EXPECT_EQ(n(2), clearedBefore);
}

TEST_F(FarmTest, LargeBusesAreFoundWhole) {
    farm.Ok("adapter s pty " + dir.Path() + "/s0");
    auto serial = OpenPty("s");
    // This test is about finding every device, not about speed: on a
    // sanitizer build of a busy machine it waits longer for an answer than
    // the half second the other tests allow.
    serial->SetReadTimeout(10000);
    TOWNet net;
    Connect(net, *serial);
    ASSERT_TRUE(net.owDetect());
    int seed = 1;
    for (int count : {64, 256, 1000}) {
        SCOPED_TRACE(count);
        farm.Ok("clear s");
        EXPECT_EQ(farm.Ok("bus s " + std::to_string(count) + " 28 " + std::to_string(seed++))[0],
                  std::to_string(count));
        const auto listed = AsSet(farm.Ok("devices s"));
        ASSERT_EQ(listed.size(), size_t(count));
        EXPECT_EQ(Search(net), listed);
        EXPECT_TRUE(net.LastIOResult) << "the search ended on a failed read";
    }
}

TEST_F(FarmTest, BusFaultsAtRunTime) {
    farm.Ok("adapter s pty " + dir.Path() + "/s0");
    const std::string t = farm.Ok("temp s 28 1 20")[0];
    auto serial = OpenPty("s");
    TOWNet net;
    Connect(net, *serial);
    ASSERT_TRUE(net.owDetect());
    EXPECT_TRUE(net.owReset());

    // Shorted bus and missing presence: the adapter answers, the bus does not.
    for (const char* fault : {"short", "nopresence"}) {
        SCOPED_TRACE(fault);
        farm.Ok(std::string("fault s ") + fault);
        EXPECT_FALSE(net.owReset());
        EXPECT_TRUE(net.LastIOResult);
        EXPECT_THROW(net.owSearchFirst(true, false), OWException);
        farm.Ok("fault s none");
        EXPECT_TRUE(net.owReset());
    }
    // A silent adapter: an I/O failure within the read time-out.
    serial->SetReadTimeout(kSilenceMs);
    farm.Ok("fault s silence");
    EXPECT_FALSE(net.owReset());
    EXPECT_FALSE(net.LastIOResult);
    farm.Ok("fault s none");
    serial->SetReadTimeout(kAnswerMs);
    ASSERT_TRUE(net.owDetect());
    double v = 0;
    EXPECT_TRUE(net.ReadTemperature(Rom(t), true, v, false));
    EXPECT_DOUBLE_EQ(v, 20.0);
}

// TCP adapters that misbehave: wrong answers to the password, silence, a
// close after the password, an answer that stops, a drop, and connects that
// stay pending.
TEST_F(FarmTest, TcpVariants) {
    struct Case {
        const char* options;
        const char* password;
        std::string reply;  // the bytes read after the password (up to 2)
        bool open;
    } cases[] = {
        {"password=pw", "pw", "OK", true},
        {"password=pw", "px", "NO", true},
        {"password=pw reply=O", "pw", "O", true},
        {"password=pw reply=OK\\r\\n", "pw", "OK", true},
        {"password=pw reply=\\x4E\\x4F", "pw", "NO", true},
        {"password=pw mode=noanswer", "pw", "", true},
        {"password=pw mode=close", "pw", "", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const int port = std::stoi(farm.Ok("adapter v" + std::to_string(n++) + " tcp 0 " + c.options)[1]);
        std::string reply;
        auto tcp = OpenTcp(port, c.password, &reply, "", int(c.reply.size()));
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(tcp->IsOpen(), c.open);
    }

    // "OK\r\n": the two extra bytes stay in the stream ahead of the chip's answers.
    {
        const int port = std::stoi(farm.Ok("adapter w tcp 0 reply=OK\\r\\n")[1]);
        std::string reply, rest;
        auto tcp = OpenTcp(port, "", &reply);
        tcp->ReadString(2, kAnswerMs, rest, true);
        EXPECT_EQ(rest, "\r\n");
    }

    // An answer that stops after 3 bytes of the stream; then a drop ends the connection.
    {
        const int port = std::stoi(farm.Ok("adapter x tcp 0 stall-after=3")[1]);
        farm.Ok("romonly x 28 1");
        std::string reply, got;
        auto tcp = OpenTcp(port, "", &reply);
        ASSERT_TRUE(tcp->IsOpen());
        tcp->WriteString("\xC1\xC1\xC1");
        tcp->ReadString(2, kAnswerMs, got, true);
        EXPECT_EQ(got, "\xCD\xCD");
        tcp->WriteString("\xC1");
        uint8_t late = 0;
        EXPECT_FALSE(tcp->ReadExact(&late, 1, false, kSilenceMs));
        farm.Ok("drop x");
        EXPECT_THROW(
            {
                for (int i = 0; i < 100; ++i) {
                    tcp->ReadString(1, 50, got, false);
                    std::this_thread::sleep_for(5ms);
                }
            },
            Exception);
    }

    // A full backlog: the connect neither completes nor fails.
    {
        const int port = std::stoi(farm.Ok("adapter y tcp 0 mode=pending")[1]);
        TTCPChannel tcp;
        tcp.SetAddress("127.0.0.1:" + std::to_string(port));
        tcp.SetConnectTimeout(30000);
        for (int i = 0; i < 20; ++i) {
            EXPECT_FALSE(tcp.ConnectThrottled(30000));
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(tcp.Status(), 1);  // still connecting
    }
}

}  // namespace
