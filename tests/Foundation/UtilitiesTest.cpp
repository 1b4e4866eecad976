/*
 * Tests the utility layer: tick arithmetic across the 32-bit wrap, the debug critical section's
 * nesting, trace events and failure behaviour, exception messages, change-collecting setters,
 * variant conversion and equality, code page conversion and date serials. The FakeClock fixture
 * installs FakeTicks in SetUp and clears the tick source in TearDown. Tests built on it therefore
 * read time from g_now and count every read in g_reads. Tests outside the fixture never see
 * FakeTicks.
 */
#include "Foundation/Utilities.h"

#include <gtest/gtest.h>

#include <cstdint>

#include <thread>
#include <vector>

#include "Foundation/CodePage.h"
#include "Foundation/DateTime.h"

namespace vorlak {
namespace {

// Atomic because lock code may read the tick source from several threads.
std::atomic<uint32_t> g_now{0};
// Counts every read, so a test can prove the clock was never read.
std::atomic<int> g_reads{0};
uint32_t FakeTicks() {
    ++g_reads;
    return g_now.load();
}

class FakeClock : public ::testing::Test {
protected:
    void SetUp() override {
        g_reads = 0;
        // Installed anew for each fixture test so that g_now fully controls the time it reads.
        SetTickSource(&FakeTicks);
    }
    void TearDown() override { SetTickSource(nullptr); }
};

TEST_F(FakeClock, TicksSinceAcrossTheWrap) {
    g_now = 255;  // 256 ms after the wrap
    // 0xFFFFFF00 lies 256 ticks before the wrap and 255 ticks pass after it, so the elapsed time
    // is 256 + 255 = 511.
    EXPECT_EQ(TicksSince(0xFFFFFF00u), 512u - 1);
    uint32_t start = 0xFFFFFFFFu - 255;  // 256 ms before the wrap
    // The same start written another way gives 511 again, and one more tick gives 512.
    EXPECT_EQ(TicksSince(start), 511u);
    g_now = 256;
    EXPECT_EQ(TicksSince(start), 512u);
}

TEST_F(FakeClock, TimeElapsedOnlyWhenStrictlyMore) {
    g_now = 5000;
    // 5000 - 4000 is exactly 1000, which is not strictly more than 1000.
    EXPECT_FALSE(TimeElapsed(4000, 1000));
    g_now = 5001;
    EXPECT_TRUE(TimeElapsed(4000, 1000));
    g_now = 10;  // wrapped
    // 0xFFFFFC00 lies 1024 before the wrap, so at 10 the elapsed time is 1034: more than 1000 but
    // not more than 1034.
    EXPECT_TRUE(TimeElapsed(0xFFFFFC00u, 1000));
    EXPECT_FALSE(TimeElapsed(0xFFFFFC00u, 1034));
}

TEST_F(FakeClock, LockWithoutTraceNeverReadsTheClock) {
    TDebugCriticalSection cs;
    // Two nested enters and leaves with no OnTrace must leave g_reads at 0 and no waiters.
    cs.Enter();
    cs.Enter();
    cs.Leave();
    cs.Leave();
    EXPECT_EQ(g_reads.load(), 0);
    EXPECT_EQ(cs.Waiters(), 0);
}

TEST_F(FakeClock, LockTraceOrderAndTicks) {
    TDebugCriticalSection cs;
    std::vector<std::tuple<int, std::string, uint32_t, int32_t>> events;
    cs.OnTrace = [&](uint8_t ev, const std::string& name, uint32_t start, int32_t waiters) {
        events.emplace_back(ev, name, start, waiters);
        // Each trace moves the fake clock by 10, which shows when the lock reads ticks.
        g_now += 10;
    };
    g_now = 100;
    cs.EnterNamed("A");
    cs.LeaveNamed("A");
    // waiting (start 0, one waiter), acquired (start = tick before the wait), released (acquire tick)
    ASSERT_EQ(events.size(), 3u);
    // The acquired and released events both report 110, the clock after the waiting trace moved it
    // from 100. The clock is already 120 when the release is traced.
    EXPECT_EQ(events[0], std::make_tuple(0, std::string("A"), 0u, 1));
    EXPECT_EQ(events[1], std::make_tuple(1, std::string("A"), 110u, 0));
    EXPECT_EQ(events[2], std::make_tuple(2, std::string("A"), 110u, 0));
}

TEST(Lock, FailingTraceNeverKeepsTheLock) {
    TDebugCriticalSection cs;
    int calls = 0;
    cs.OnTrace = [&](uint8_t ev, const std::string&, uint32_t, int32_t) {
        ++calls;
        if (ev != 0) throw Exception("trace failed");
    };
    EXPECT_THROW(cs.Enter(), Exception);  // fails after the acquisition
    EXPECT_FALSE(cs.HeldByCurrentThread());
    cs.OnTrace = nullptr;
    cs.Enter();
    cs.OnTrace = [](uint8_t ev, const std::string&, uint32_t, int32_t) {
        if (ev == 2) throw Exception("trace failed");
    };
    // A throwing release trace still frees the lock.
    EXPECT_THROW(cs.Leave(), Exception);
    EXPECT_FALSE(cs.HeldByCurrentThread());
    // Another thread taking the lock proves it is free to all threads, not only to its former
    // owner.
    std::thread other([&] {
        cs.OnTrace = nullptr;
        EXPECT_TRUE(cs.try_lock()) << "another thread can take the lock";
        cs.unlock();
    });
    other.join();
    // Two calls: the waiting and acquired traces of the first Enter. The later callbacks are other
    // lambdas that do not count.
    EXPECT_EQ(calls, 2);
}

TEST(Lock, ReentrantAndExclusive) {
    TDebugCriticalSection cs;
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                // The guard and the nested Enter make every increment run at depth two. With
                // exclusion, 4 threads times 10000 must give exactly 40000.
                std::lock_guard<TDebugCriticalSection> g(cs);
                cs.Enter();  // nested enter by the owner
                ++counter;
                EXPECT_TRUE(cs.HeldByCurrentThread());
                cs.Leave();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 40000);
    EXPECT_FALSE(cs.HeldByCurrentThread());
}

TEST(Lock, NestedTakesOfEveryKindNeedTheirReleases) {
    // Enter, try_lock and a traced enter nest alike; the lock is free for
    // another thread only after as many releases as takes.
    TDebugCriticalSection cs;
    auto otherCanTake = [&] {
        bool took = false;
        std::thread other([&] {
            took = cs.try_lock();
            if (took) cs.unlock();
        });
        other.join();
        return took;
    };
    cs.Enter();
    EXPECT_TRUE(cs.try_lock());
    cs.OnTrace = [](uint8_t, const std::string&, uint32_t, int32_t) {};
    cs.EnterNamed("nested");
    cs.LeaveNamed("nested");
    cs.OnTrace = nullptr;
    // After three releases of four takes, the owner still holds the lock, so another thread's
    // try_lock fails.
    cs.unlock();
    EXPECT_TRUE(cs.HeldByCurrentThread());
    EXPECT_FALSE(otherCanTake());
    cs.Leave();
    EXPECT_FALSE(cs.HeldByCurrentThread());
    // The fourth release frees the lock for other threads.
    EXPECT_TRUE(otherCanTake());
}

TEST(Exceptions, BugCheckPrefixOnlyOnPlainConstructor) {
    EXPECT_STREQ(EBugCheckError("Object is readonly!").what(), "BUGCHECK: Object is readonly!");
    // Plain builds the message without the prefix.
    EXPECT_STREQ(EBugCheckError::Plain("Unknown command: \"X\"!").what(), "Unknown command: \"X\"!");
    // the typed classes are all of the base class, and distinct
    EXPECT_THROW(throw EFatalError("f"), Exception);
    EXPECT_THROW(throw ENonFatalError("n"), Exception);
    EXPECT_THROW(throw EDisplayError("d"), Exception);
}

TEST(Utilities, SetIfChangedCollectsChanges) {
    bool changed = false;
    int32_t i = 5;
    double d = 1.5;
    bool b = true;
    SetIfChangedInteger(changed, i, 5);
    SetIfChangedDouble(changed, d, 1.5);
    SetIfChangedBoolean(changed, b, true);
    EXPECT_FALSE(changed);
    SetIfChangedInteger(changed, i, 6);
    EXPECT_TRUE(changed);
    EXPECT_EQ(i, 6);
    SetIfChangedDouble(changed, d, 1.5);  // an equal value never resets the flag
    EXPECT_TRUE(changed);
}

TEST(Utilities, StrAndByteToVariant) {
    // An empty text gives Null whatever the limit, including a limit of 0.
    EXPECT_TRUE(StrToVariant("", 0).IsNull());
    EXPECT_TRUE(StrToVariant("", 10).IsNull());
    // A text longer than the limit is cut to the limit and stays a string variant.
    Variant cut = StrToVariant("abcdef", 3);
    EXPECT_EQ(cut.Type(), varString);
    EXPECT_EQ(cut.AsString(), "abc");
    EXPECT_EQ(StrToVariant("abc", 10).AsString(), "abc");
    // Zero gives Null, and any other byte gives a byte variant.
    EXPECT_TRUE(ByteToVariant(0).IsNull());
    Variant seven = ByteToVariant(7);
    EXPECT_EQ(seven.Type(), varByte);
    EXPECT_EQ(seven.AsInteger(), 7);
}

TEST(Utilities, FormatLongText) {
    std::string big(1000, 'x');
    // A 1000-character argument checks that the result is not cut short at any length.
    EXPECT_EQ(Format("%s|%d", big.c_str(), 42), big + "|42");
}

TEST(Variant, ConversionsAndErrors) {
    EXPECT_EQ(Variant("12").AsInteger(), 12);
    // Text after the digits makes the conversion throw rather than stop at 12.
    EXPECT_THROW(Variant("12x").AsInteger(), Exception);
    EXPECT_EQ(Variant(2.5).AsString(), "2.5");
    EXPECT_EQ(Variant::Null().AsInteger(), 0);
}

struct VariantPair {
    const char* name;
    Variant a, b;
    bool equal;
};

TEST(Variant, EqualityComparesNumbersByValueAndKeepsOtherKindsApart) {
    // Numbers compare by value across kinds unless the values cannot match exactly. -1 and
    // 4294967295 share bits but differ, 2^53+1 differs from the Double 2^53, and 9.3e18 lies
    // beyond INT64_MAX. Texts, booleans, dates, Null and Empty stay apart from numbers and from
    // each other.
    const VariantPair cases[] = {
        {"Int32 and Int64", Variant(int32_t(5)), Variant(int64_t(5)), true},
        {"SmallInt and Byte", Variant::Of(varSmallint, 5), Variant::Byte(5), true},
        {"Word and LongWord", Variant::Word(65535), Variant::Of(varLongWord, 65535), true},
        {"Int32 -1 and LongWord 4294967295", Variant(int32_t(-1)), Variant::Of(varLongWord, 4294967295LL), false},
        {"Int32 and Double of the same value", Variant(int32_t(5)), Variant(5.0), true},
        {"Int32 and Double with a fraction", Variant(int32_t(5)), Variant(5.5), false},
        {"Int64 beyond a Double's precision", Variant(int64_t(9007199254740993)), Variant(9007199254740992.0), false},
        {"Int64 and a Double beyond its range", Variant(int64_t(INT64_MAX)), Variant(9.3e18), false},
        {"Currency and Double", Variant::OfFloat(varCurrency, 2.5), Variant(2.5), true},
        {"Different values of one kind", Variant(int32_t(5)), Variant(int32_t(6)), false},
        {"Number and its text", Variant(int32_t(5)), Variant("5"), false},
        {"String and wide string", Variant("a"), Variant::OfString(varOleStr, "a"), true},
        {"Texts of different bytes", Variant("a"), Variant("A"), false},
        {"Boolean and Int32 1", Variant(true), Variant(int32_t(1)), false},
        {"Boolean and Boolean", Variant(true), Variant(true), true},
        {"Null and Null", Variant::Null(), Variant::Null(), true},
        {"Empty and Empty", Variant(), Variant(), true},
        {"Null and Empty", Variant::Null(), Variant(), false},
        {"Null and 0", Variant::Null(), Variant(int32_t(0)), false},
        {"Empty and empty text", Variant(), Variant(""), false},
        {"Date and Double of the same value", Variant::DateTime(45000), Variant(45000.0), false},
        {"Date and Date", Variant::DateTime(45000.5), Variant::DateTime(45000.5), true},
    };
    // Each pair is checked in both orders and with !=, so equality must be symmetric and != must
    // be its negation.
    for (const VariantPair& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name << " (the other way)";
        EXPECT_EQ(c.a != c.b, !c.equal) << c.name;
    }
}

TEST(CodePage, LithuanianTextsAreWindows1257Bytes) {
    EXPECT_EQ(Ansi("duomenų bazės klaida"), "duomen\xF8 baz\xEBs klaida");
    EXPECT_EQ(Ansi("Prisijungimas atšauktas!"), "Prisijungimas at\xF0" "auktas!");
    EXPECT_EQ(Ansi("ĄČĘĖĮŠŲŪŽ"), "\xC0\xC8\xC6\xCB\xC1\xD0\xD8\xDB\xDE");
    EXPECT_EQ(AnsiToUtf8("\xC0\xE0\xFE"), "Ąąž");
    // A character the code page lacks becomes "?", and so does the lone byte C3.
    EXPECT_EQ(Ansi("日"), "?");
    EXPECT_EQ(Ansi("\xC3"), "?") << "a cut sequence";
}

TEST(DateTime, EpochAndKnownDates) {
    // Day 0 is 30 December 1899, so 1 January 1900 is 2.
    EXPECT_EQ(EncodeDate(1899, 12, 30), 0.0);
    EXPECT_EQ(EncodeDate(1900, 1, 1), 2.0);
    EXPECT_EQ(EncodeDate(2017, 2, 11), 42777.0);
    EXPECT_EQ(EncodeDate(2025, 6, 22), 45830.0);
    int y, m, d, h, mi, s, ms;
    // 0.0845334028 of a day is about 7303.7 seconds, which is 2:01:43 once the milliseconds are
    // left aside.
    DecodeDateTime(46080.0845334028, y, m, d, h, mi, s, ms);
    EXPECT_EQ(std::make_tuple(y, m, d, h, mi, s), std::make_tuple(2026, 2, 27, 2, 1, 43));
    // Noon is half a day, so 2000-01-01 12:00 is 36526.5.
    EXPECT_DOUBLE_EQ(EncodeDateTime(2000, 1, 1, 12, 0, 0), 36526.5);
}

}  // namespace
}  // namespace vorlak
