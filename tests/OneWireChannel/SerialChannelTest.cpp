// The byte channel base and the serial channel over real pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "Foundation/Utilities.h"
#include "Ds2480bTransport.h"
#include "SerialChannel.h"
#include "TestSupport.h"

using namespace vorlak;
using namespace std::chrono_literals;

namespace {

// A pseudo-terminal peer reachable as serial port Port through the device pattern.
class SerialFixture : public ::testing::Test {
protected:
    // Links ttyS<port-1> in the temporary directory to the peer's slave device, so the default
    // port 3 is reached as ttyS2. The ASSERT only leaves this helper, so tests go on even if the
    // link fails.
    void StartPeer(peer::TPeerModel model = peer::EchoModel(), peer::PeerOptions options = {}, int port = 3) {
        peer_ = std::make_unique<peer::PtyPeer>(model, options);
        std::string link = dir_.Path() + "/ttyS" + std::to_string(port - 1);
        ASSERT_EQ(::symlink(peer_->SlavePath().c_str(), link.c_str()), 0);
        SetSerialDevicePattern(dir_.Path() + "/ttyS%d");
    }
    // The device pattern is shared by all channels; restoring it keeps one test's directory from
    // leaking into the next.
    void TearDown() override { SetSerialDevicePattern("/dev/ttyS%d"); }
    // Waits until N bytes wait in the line's input queue (all descriptors of the line share it).
    int WaitQueued(int n) {
        // A separate descriptor is opened only to query the shared queue; it is closed again
        // before returning.
        int fd = ::open(peer_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
        int queued = 0;
        // Polls up to 1000 times with 2 ms waits, about 2 s. It returns the last count, so callers
        // can assert the exact number.
        for (int i = 0; i < 1000 && queued < n; ++i) {
            ::ioctl(fd, FIONREAD, &queued);
            if (queued < n) std::this_thread::sleep_for(2ms);
        }
        ::close(fd);
        return queued;
    }

    test::TempDir dir_;
    std::unique_ptr<peer::PtyPeer> peer_;
};

// Builds the string from byte values, so zero bytes are kept whole instead of ending a literal.
std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace

TEST(BytesToHexText, UpperCaseSpaceSeparated) {
    const uint8_t b[] = {0xE3, 0xC1, 0x00, 0x0F};
    EXPECT_EQ(BytesToHexText(b, 2), "E3 C1");
    EXPECT_EQ(BytesToHexText(b, 4), "E3 C1 00 0F");
    // A zero count gives an empty text, with no separator left behind.
    EXPECT_EQ(BytesToHexText(b, 0), "");
}

TEST(Split, PartsAsTheAddressParserNeedsThem) {
    using V = std::vector<std::string>;
    EXPECT_EQ(Split("/", "1/9600-8-N-1"), (V{"1", "9600-8-N-1"}));
    // Empty parts between and after separators are kept, so a trailing "-" still yields a second,
    // empty part.
    EXPECT_EQ(Split("/", "a//b"), (V{"a", "", "b"}));
    EXPECT_EQ(Split("-", "1-"), (V{"1", ""}));
    // Empty input gives no parts at all, and an empty separator returns the input whole.
    EXPECT_EQ(Split("/", ""), V{});
    EXPECT_EQ(Split("", "abc"), V{"abc"});
    // The third argument limits the parts: -1 gives none, 2 splits once and leaves the rest
    // unsplit ("b/c"), and 0 means no limit.
    EXPECT_EQ(Split("/", "a/b/c", -1), V{});
    EXPECT_EQ(Split("/", "a/b/c", 2), (V{"a", "b/c"}));
    EXPECT_EQ(Split("::", "a::b::", 0), (V{"a", "b", ""}));
}

TEST(StrToInt, NumbersAndTheConversionError) {
    EXPECT_EQ(StrToInt("42"), 42);
    // A leading space is skipped, and both "$" and "0x" mark hexadecimal: "$1F" is 31.
    EXPECT_EQ(StrToInt(" -7"), -7);
    EXPECT_EQ(StrToInt("$1F"), 31);
    EXPECT_EQ(StrToInt("0x10"), 16);
    // These texts must all raise: empty text, trailing letters or spaces, a value too large for 32
    // bits, and a lone sign or prefix. The message quotes the input exactly as given.
    for (const char* bad : {"", "12a", "4 ", "99999999999", "-", "$"}) {
        try {
            StrToInt(bad);
            FAIL() << bad;
        } catch (const EConvertError& e) {
            EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid integer value");
        }
    }
}

// An address is a port number and an optional "/baud-data-parity-stop" part. Without that part the
// line is 9600-8-N-1. Parity letters E, O, M and S and stop bits "1.5" map to their enum values.
TEST(SerialAddress, ParsedIntoPortAndLineSettings) {
    struct Case {
        const char* address;
        uint8_t port;
        int32_t baud;
        uint8_t dataBits;
        TParity parity;
        TStopBits stop;
    } cases[] = {
        {"3", 3, 9600, 8, TParity::ptNone, TStopBits::sb1},
        {"3/19200-8-E-2", 3, 19200, 8, TParity::ptEven, TStopBits::sb2},
        {"1/9600-7-O-1", 1, 9600, 7, TParity::ptOdd, TStopBits::sb1},
        {"12/4800-5-M-1.5", 12, 4800, 5, TParity::ptMark, TStopBits::sb1_5},
        {"255/115200-6-S-1", 255, 115200, 6, TParity::ptSpace, TStopBits::sb1},
    };
    for (const auto& c : cases) {
        TSerialChannel ch;
        ch.SetAddress(c.address);
        EXPECT_EQ(ch.Address(), c.address);
        EXPECT_EQ(ch.PortNumber(), c.port) << c.address;
        EXPECT_EQ(ch.LineSettings().BaudRate, c.baud) << c.address;
        EXPECT_EQ(ch.LineSettings().DataBits, c.dataBits) << c.address;
        EXPECT_EQ(ch.LineSettings().Parity, c.parity) << c.address;
        EXPECT_EQ(ch.LineSettings().StopBits, c.stop) << c.address;
    }
}

// Every case starts from a valid address, and after the failure all of port, baud rate and the
// address text must still be the old ones. A wrong count of dash parts reports only the parameter
// part, while extra slashes report the whole address. Parity letters must be upper case.
TEST(SerialAddress, BadAddressesRaiseAndKeepTheOldOne) {
    struct Case {
        const char* address;
        const char* message;
    } cases[] = {
        {"3/19200-8-E", "Invalid channel address: 19200-8-E"},
        {"1/2/3", "Invalid channel address: 1/2/3"},
        {"3/9600-8-n-1", "Unknown parity name - \"n\"!"},
        {"3/9600-9-N-1", "Unknown data bits name - \"9\"!"},
        {"3/9600-8-N-3", "Unknown stop bits name - \"3\"!"},
        {"3/9600-8-N-1-", "Invalid channel address: 9600-8-N-1-"},
        {"256", "Invalid channel address: 256"},       // a port number is one byte: not cut to 0
        {"-1", "Invalid channel address: -1"},
        {"x", "'x' is not a valid integer value"},
        {"3/fast-8-N-1", "'fast' is not a valid integer value"},
    };
    for (const auto& c : cases) {
        TSerialChannel ch;
        ch.SetAddress("5/19200-8-N-1");
        try {
            ch.SetAddress(c.address);
            ADD_FAILURE() << "accepted " << c.address;
        } catch (const Exception& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(ch.Address(), "5/19200-8-N-1");
        EXPECT_EQ(ch.PortNumber(), 5);
        EXPECT_EQ(ch.LineSettings().BaudRate, 19200);
    }
}

// DefaultParams applies only when the address has no "/" part; an explicit part wins, as the 2400
// check shows.
TEST(SerialAddress, DefaultParamsApplyWhenTheAddressHasNone) {
    TSerialChannel ch;
    ch.DefaultParams = "19200-7-E-1";
    ch.SetAddress("4");
    EXPECT_EQ(ch.LineSettings().BaudRate, 19200);
    EXPECT_EQ(ch.LineSettings().DataBits, 7);
    ch.SetAddress("4/2400-8-N-2");
    EXPECT_EQ(ch.LineSettings().BaudRate, 2400);
}

// The default read timeout is 5000. 65000 still fits in 16 bits, but 66000 does not and is
// refused, and the old value is kept.
TEST(CustomChannel, TimeoutsThatDoNotFitSixteenBitsAreRefused) {
    TSerialChannel ch;
    EXPECT_EQ(ch.ReadTimeout(), 5000);
    ch.SetReadTimeout(65000);
    EXPECT_EQ(ch.ReadTimeout(), 65000);
    EXPECT_THROW(ch.SetReadTimeout(66000), Exception);  // 66 s of a controller setting
    EXPECT_EQ(ch.ReadTimeout(), 65000);
    EXPECT_THROW(ch.SetConnectTimeout(70000), Exception);
}

TEST_F(SerialFixture, OpenReportsStatusChangesAndAppliesLineSettings) {
    StartPeer();
    TSerialChannel ch;
    std::vector<int> statuses;
    // Statuses are recorded in order: 1 while opening, 2 once open, 0 after closing.
    ch.OnStatus = [&](TCustomChannel& c) { statuses.push_back(c.Status()); };
    ch.SetAddress("3/19200-7-E-2");
    ch.Open();
    EXPECT_TRUE(ch.IsOpen());
    EXPECT_EQ(ch.DeviceName(), dir_.Path() + "/ttyS2");
    termios tio;
    // The settings are read back through the slave side, since the channel holds the line open.
    int fd = ::open(peer_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &tio), 0);
    ::close(fd);
    // (a pseudo-terminal always reports 8 data bits without parity, so only
    // the rate and the stop bits can be seen here)
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B19200));
    EXPECT_TRUE(tio.c_cflag & CSTOPB);
    ch.Close();
    EXPECT_FALSE(ch.IsOpen());
    EXPECT_EQ(statuses, (std::vector<int>{1, 2, 0}));
}

// Open sets the whole line each time instead of changing only what the address names. Speed and
// stop bits left by another user are reset to 9600 with one stop bit.
TEST_F(SerialFixture, DefaultLineIs9600EightNoneOneAtEveryOpen) {
    StartPeer();
    TSerialChannel ch;
    ch.SetAddress("3");
    // Someone else left the line at another speed.
    int fd = ::open(peer_->SlavePath().c_str(), O_RDWR | O_NOCTTY);
    termios tio;
    ::tcgetattr(fd, &tio);
    ::cfsetospeed(&tio, B2400);
    ::cfsetispeed(&tio, B2400);
    tio.c_cflag |= CSTOPB;
    ::tcsetattr(fd, TCSANOW, &tio);
    ch.Open();
    ::tcgetattr(fd, &tio);
    ::close(fd);
    EXPECT_EQ(::cfgetospeed(&tio), speed_t(B9600));
    EXPECT_FALSE(tio.c_cflag & CSTOPB);
}

// A failed open raises EChannelError naming the port. It reports status 1 then 0 and leaves the
// channel closed. Port 8 would be ttyS7, for which no link exists, and port 0 gives a different
// error from such a missing link.
TEST_F(SerialFixture, WhatTheLineCannotDoIsAClearOpenError) {
    StartPeer();
    struct Case {
        const char* address;
        const char* message;
    } cases[] = {
        {"3/12345-8-N-1", "Error opening port 3: Baud rate 12345 is not supported"},
        {"3/9600-8-N-1.5", "Error opening port 3: 1.5 stop bits need 5 data bits"},
        {"3/9600-5-N-2", "Error opening port 3: 2 stop bits cannot be used with 5 data bits"},
        {"8", "Error opening port 8: No such file or directory"},
        {"0", "Error opening port 0: No such device"},
    };
    for (const auto& c : cases) {
        TSerialChannel ch;
        std::vector<int> statuses;
        ch.OnStatus = [&](TCustomChannel& x) { statuses.push_back(x.Status()); };
        ch.SetAddress(c.address);
        try {
            ch.Open();
            ADD_FAILURE() << "opened " << c.address;
        } catch (const EChannelError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_EQ(ch.Status(), 0);
        EXPECT_EQ(statuses, (std::vector<int>{1, 0})) << c.address;
    }
    // 1.5 stop bits with 5 data bits is what the hardware can do
    TSerialChannel ok;
    ok.SetAddress("3/9600-5-N-1.5");
    EXPECT_NO_THROW(ok.Open());
}

// With neither an address nor DefaultParams, the message ends with the empty address.
TEST_F(SerialFixture, EmptyAddressAndDefaultParamsIsAnInvalidAddress) {
    StartPeer();
    TSerialChannel ch;
    try {
        ch.Open();
        FAIL();
    } catch (const EChannelError& e) {
        EXPECT_STREQ(e.what(), "Invalid channel address: ");
    }
}

// Using a closed channel raises, but it does not mark the channel as Failed, which is kept for
// lines lost while open.
TEST_F(SerialFixture, ReadWriteOnAClosedChannelIsChannelNotOpen) {
    TSerialChannel ch;
    uint8_t b[1] = {0};
    try {
        ch.Write(b, 1);
        FAIL();
    } catch (const EChannelError& e) {
        EXPECT_STREQ(e.what(), "Channel not open!");
    }
    EXPECT_THROW(ch.Read(b, 1), EChannelError);
    EXPECT_FALSE(ch.Failed());
    EXPECT_NO_THROW(ch.Purge(true, true));  // nothing to purge on a closed channel
}

TEST_F(SerialFixture, EchoRoundTripAndExactRead) {
    StartPeer();
    TSerialChannel ch;
    ch.SetAddress("3");
    ch.Open();
    std::string sent = Bytes({0xE3, 0xC1, 0x00, 0x17, 0x45});
    ch.WriteString(sent);
    std::string got;
    ch.ReadString(5, 2000, got, true);
    EXPECT_EQ(got, sent);
    // The echo peer both answers with the bytes and records them, so the two sides are checked
    // separately.
    EXPECT_EQ(peer_->Received(), sent);
}

// A port is one channel's at a time, as a serial port is: a second channel
// on it (another controller left at the same port, under any line settings)
// gets a clear open error and takes nothing from the first, which goes on
// talking; once the first closes, the port can be opened again.
TEST_F(SerialFixture, APortInUseIsAnOpenErrorAndTheFirstChannelGoesOn) {
    StartPeer();
    TSerialChannel first;
    first.SetAddress("3");
    first.Open();
    // Both a bare port and one with other line settings must be refused, so the busy check does
    // not depend on the settings.
    for (const char* address : {"3", "3/19200-8-N-1"}) {
        TSerialChannel second;
        second.SetAddress(address);
        try {
            second.Open();
            ADD_FAILURE() << "opened " << address << " while the first channel has the port";
        } catch (const EChannelError& e) {
            EXPECT_STREQ(e.what(), "Error opening port 3: Device or resource busy") << address;
        }
        EXPECT_EQ(second.Status(), 0) << address;
    }
    std::string sent = Bytes({0xE3, 0xC1, 0x00, 0x17, 0x45});
    first.WriteString(sent);
    std::string got;
    first.ReadString(5, 2000, got, true);
    EXPECT_EQ(got, sent);
    first.Close();
    TSerialChannel later;
    later.SetAddress("3");
    EXPECT_NO_THROW(later.Open());
}

// ReadExact keeps reading until all 5 bytes arrive or 2000 ms pass. Here "abc" is already queued
// and "de" follows 30 ms later.
TEST_F(SerialFixture, ReadExactWaitsForLateBytes) {
    StartPeer(nullptr);  // the peer answers nothing by itself
    TSerialChannel ch;
    ch.SetAddress("3");
    ch.Open();
    peer_->Send("abc");
    std::thread late([&] {
        std::this_thread::sleep_for(30ms);
        peer_->Send("de");
    });
    char buf[5] = {};
    EXPECT_TRUE(ch.ReadExact(buf, 5, true, 2000));
    late.join();
    EXPECT_EQ(std::string(buf, 5), "abcde");
}

TEST_F(SerialFixture, ReadTimeoutKeepsTheBytesThatCameAndTheChannelOpen) {
    StartPeer(nullptr);
    TSerialChannel ch;
    ch.SetAddress("3");
    ch.Open();
    test::ManualTicks ticks;
    std::atomic<bool> done{false};
    // The clock runs 100 ms for every real millisecond: a 5 s limit passes quickly.
    std::thread clock([&] {
        while (!done.load()) {
            ticks.Advance(100);
            std::this_thread::sleep_for(1ms);
        }
    });
    peer_->Send("abc");
    // Waiting for the bytes to be queued first makes the read take them before the fake clock runs
    // out.
    ASSERT_EQ(WaitQueued(3), 3);
    char buf[5] = {};
    try {
        ch.ReadExact(buf, 5, true, 5000);
        ADD_FAILURE() << "no time-out";
    } catch (const EChannelReadTimeout& e) {
        EXPECT_STREQ(e.what(), "Read timeout!");
    }
    // On timeout the bytes that did arrive stay in the buffer, and the channel is not closed.
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_TRUE(ch.IsOpen());
    peer_->Send("xy");
    ASSERT_EQ(WaitQueued(2), 2);
    // without raising: False, and the 2 new bytes fill the first 2 places
    char buf2[3] = {};
    // With raising off, a timeout returns false instead of throwing an exception.
    EXPECT_FALSE(ch.ReadExact(buf2, 3, false, 5000));
    EXPECT_EQ(std::string(buf2, 2), "xy");
    // The clock thread is stopped before joining, or its loop would never end.
    done.store(true);
    clock.join();
}

TEST_F(SerialFixture, PurgeDropsPendingInput) {
    StartPeer(nullptr);
    TSerialChannel ch;
    ch.SetAddress("3");
    ch.Open();
    peer_->Send(std::string(100, 'z'));
    ASSERT_EQ(WaitQueued(100), 100);
    // Purge drops all 100 queued bytes. Read then returns 0 at once, because it does not wait when
    // nothing is pending.
    ch.Purge(true, true);
    uint8_t buf[200];
    EXPECT_EQ(ch.Read(buf, sizeof buf), 0);
    // The line still works after a purge: a byte sent later is read normally.
    peer_->Send("k");
    char k;
    EXPECT_TRUE(ch.ReadExact(&k, 1, true, 2000));
    EXPECT_EQ(k, 'k');
}

TEST_F(SerialFixture, ALostLineIsAChannelErrorThatClosesTheChannel) {
    StartPeer();
    TSerialChannel ch;
    std::vector<int> statuses;
    ch.OnStatus = [&](TCustomChannel& c) { statuses.push_back(c.Status()); };
    ch.SetAddress("3");
    ch.Open();
    peer_->HangUp();
    std::this_thread::sleep_for(50ms);
    uint8_t buf[4];
    // Reads are repeated up to 100 times, 5 ms apart, because the hang-up may not show on the
    // first read. The first EChannelError ends the loop.
    EXPECT_THROW(
        {
            for (int i = 0; i < 100; ++i) {
                ch.Read(buf, sizeof buf);
                std::this_thread::sleep_for(5ms);
            }
        },
        EChannelError);
    // A line lost while open sets Failed and closes the channel. The close is reported only once,
    // as the final 0.
    EXPECT_TRUE(ch.Failed());
    EXPECT_EQ(ch.Status(), 0);
    EXPECT_EQ(statuses, (std::vector<int>{1, 2, 0}));
}

// The line's state is told without a read: a live line, one that went away,
// and a closed channel.
TEST_F(SerialFixture, ALineThatWentAwayIsToldWithoutARead) {
    StartPeer();
    TSerialChannel ch;
    EXPECT_FALSE(ch.LineGone()) << "never opened";
    ch.SetAddress("3");
    ch.Open();
    EXPECT_FALSE(ch.LineGone()) << "live";
    peer_->HangUp();
    EXPECT_TRUE(ch.LineGone()) << "hung up";
    EXPECT_TRUE(ch.IsOpen()) << "telling closes nothing";
    ch.Close();
    EXPECT_FALSE(ch.LineGone()) << "closed";
}

// The first call tries at once and raises, since no device exists yet. Later calls return false
// without trying until strictly more than 30000 ms have passed on the manual clock: 10000 and
// 30000 are not enough, 31000 is.
TEST_F(SerialFixture, ThrottledConnectTriesAtOnceThenAfterTheInterval) {
    test::ManualTicks ticks;
    TSerialChannel ch;
    ch.SetAddress("3");  // no device yet
    EXPECT_THROW(ch.ConnectThrottled(30000), EChannelError);
    StartPeer();
    ticks.Advance(10000);
    EXPECT_FALSE(ch.ConnectThrottled(30000));  // 10 s after a failed try: not tried
    EXPECT_EQ(ch.Status(), 0);
    ticks.Advance(20000);
    EXPECT_FALSE(ch.ConnectThrottled(30000));  // exactly 30 s: still not more than the interval
    ticks.Advance(1000);
    EXPECT_TRUE(ch.ConnectThrottled(30000));
    // Once the channel is open, the call returns true without any new attempt or wait.
    EXPECT_TRUE(ch.ConnectThrottled(30000));  // open: True at once
}

TEST_F(SerialFixture, HexTraceOfTrafficGoesToTheDebugOutput) {
    test::DebugViewer viewer;
    StartPeer(nullptr);  // answers only what the test sends
    TSerialChannel ch;
    ch.SetAddress("3");
    ch.Open();
    // Tracing is turned on after Open, so only the traffic below appears in the viewer.
    ch.DebugIO = true;
    const uint8_t cmd[] = {0xE3, 0xC1};
    ch.Write(cmd, 2);
    peer_->Send(Bytes({0x17, 0xC5}));
    uint8_t back[2];
    ASSERT_TRUE(ch.ReadExact(back, 2, true, 2000));
    // A secret is sent as-is but traced only as a byte count, as the third expected line shows.
    ch.WriteSecret("pa55word");
    uint8_t more[5];
    // Nothing more is sent, so the 50 ms read times out, returns false, and logs the timeout line.
    EXPECT_FALSE(ch.ReadExact(more, 5, false, 50));
    std::vector<std::string> texts;
    // The debug output may arrive late, so the viewer is polled up to 50 times, 10 ms apart, until
    // four lines are there.
    for (int i = 0; i < 50 && texts.size() < 4; ++i) {
        texts = viewer.Texts();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Send: E3 C1");
    EXPECT_EQ(texts[1], "Recv: 17 C5");
    EXPECT_EQ(texts[2], "Send: (8 bytes not shown)");
    EXPECT_EQ(texts[3], "Timeout waiting for 5 bytes");
    for (int i = 0; i < 300 && peer_->Received().size() < 10; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer_->Received(), Bytes({0xE3, 0xC1}) + "pa55word");
}
