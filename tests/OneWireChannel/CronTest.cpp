// Cron plans: parsing, refused plans, next occurrences (checked against a
// brute-force scan of the calendar), and the scheduler's firing rules.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "uCron.h"

using namespace vorlak;
namespace chr = std::chrono;

namespace {

// Calendar conversions of the test, from the standard library (not from the scheduler).
TDateTime DT(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
    // Days since 1899-12-30, plus the time of day as a fraction: DT(1899, 12, 31, 12) is 1 +
    // 43200/86400 = 1.5.
    auto days = chr::sys_days(chr::year(y) / chr::month(mo) / chr::day(d)) -
                chr::sys_days(chr::year(1899) / chr::December / chr::day(30));
    return double(days.count()) + (h * 3600 + mi * 60 + s) / 86400.0;
}

std::string Text(TDateTime t) {
    // Rounds to the nearest whole second, so 0.3 s past 08:00:00 prints as 08:00:00 and
    // floating-point sums print as the intended second.
    int64_t secs = std::llround(t * 86400.0);
    auto tp = chr::sys_days(chr::year(1899) / chr::December / chr::day(30)) + chr::seconds(secs);
    auto day = chr::floor<chr::days>(tp);
    chr::year_month_day ymd(day);
    chr::hh_mm_ss hms(tp - day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()),
                  int(hms.seconds().count()));
    return buf;
}

std::string Next(const std::string& plan, TDateTime from, TDateTime until = 0) {
    TCronSchedulePlan p;
    p.SetText(plan);
    TDateTime t;
    if (!NextOccurrence(p, from, 0, until, t)) return "none";
    return Text(t);
}

// The first second strictly after From (whole seconds) that every field allows,
// found by walking the calendar day by day and the day second by second.
std::string BruteForce(const TCronSchedulePlan& p, TDateTime from, TDateTime until) {
    // The first whole second strictly after from. The 1e-6 stops a value stored a hair below a
    // whole second from flooring one second short. From 07:59:58.9 this gives 07:59:59.
    int64_t start = int64_t(std::floor(from * 86400.0 + 1e-6)) + 1;
    // until is included: a match on its exact second still counts.
    int64_t end = int64_t(std::floor(until * 86400.0 + 1e-6));
    auto epoch = chr::sys_days(chr::year(1899) / chr::December / chr::day(30));
    // A day failing year, month, day or weekday is skipped whole; only matching days are walked
    // second by second.
    for (int64_t day = start / 86400; day <= end / 86400; ++day) {
        chr::sys_days sd = epoch + chr::days(day);
        chr::year_month_day ymd(sd);
        // ISO numbering, Monday 1 to Sunday 7, the range the weekday field takes (Mon-Fri parses
        // to 1..5, sun to 7).
        unsigned wd = chr::weekday(sd).iso_encoding();
        if (!p.GetPart(ckYear).Matches(uint16_t(int(ymd.year()))) ||
            !p.GetPart(ckMonth).Matches(uint16_t(unsigned(ymd.month()))) ||
            !p.GetPart(ckDay).Matches(uint16_t(unsigned(ymd.day()))) || !p.GetPart(ckWeekday).Matches(uint16_t(wd)))
            continue;
        for (int h = 0; h < 24; ++h) {
            if (!p.GetPart(ckHour).Matches(uint16_t(h))) continue;
            for (int m = 0; m < 60; ++m) {
                if (!p.GetPart(ckMinute).Matches(uint16_t(m))) continue;
                for (int s = 0; s < 60; ++s) {
                    if (!p.GetPart(ckSecond).Matches(uint16_t(s))) continue;
                    int64_t t = day * 86400 + h * 3600 + m * 60 + s;
                    // Only the first day can hold matching seconds at or before from.
                    if (t < start) continue;
                    // Days and seconds are walked in rising order, so the first match past until
                    // means there is none within the bound.
                    if (t > end) return "none";
                    return Text(double(t) / 86400.0);
                }
            }
        }
    }
    return "none";
}

struct ClockGuard {
    // Static so that the capture-free lambda given to SetCronClock can read it; tests move the
    // clock by assigning ClockGuard::now.
    static inline TDateTime now = 0;
    ClockGuard(TDateTime start) {
        now = start;
        SetCronClock([] { return now; });
    }
    // Clears the test clock when the guard goes out of scope.
    ~ClockGuard() { SetCronClock(nullptr); }
};

}  // namespace

TEST(CronPlan, FieldsParsedIntoValues) {
    using V = std::vector<uint16_t>;
    struct Case {
        const char* plan;
        uint8_t kind;
        bool any;
        V values;
    } cases[] = {
        {"*/15 * * * *", ckMinute, false, {0, 15, 30, 45}},
        {"0 8 * * *", ckHour, false, {8}},
        {"0 8 * * *", ckSecond, false, {0}},
        {"10-5 * * * *", ckMinute, false, {10}},
        {"1,*,3 * * * *", ckMinute, true, {}},
        {"0 0 * jan *", ckMonth, false, {1}},
        {"0 0 * JAN *", ckMonth, false, {1}},
        {"0 0 * Jan,mar-May *", ckMonth, false, {1, 3, 4, 5}},
        {"0 0 * * Mon-Fri", ckWeekday, false, {1, 2, 3, 4, 5}},
        {"0 0 * * sun,SAT", ckWeekday, false, {6, 7}},
        {"0 0 1-31/10 * *", ckDay, false, {1, 11, 21, 31}},
        {"0 0 * * * 2024-2030/3", ckYear, false, {2024, 2027, 2030}},
        {"0 0 * * * * */20", ckSecond, false, {0, 20, 40}},
        {"5,5,3 * * * *", ckMinute, false, {3, 5}},
        {"", ckMinute, true, {}},
        {"", ckSecond, false, {0}},
        {"1, 2, 3 * * * *", ckMinute, false, {1, 2, 3}},
        {"*/20,7 * * * *", ckMinute, false, {0, 7, 20, 40}},
        // a step that passes the largest Int32 from the start of its range
        {"5-10/2147483647 * * * *", ckMinute, false, {5}},
        {"0 0 * * * 1901-3000/2147483000", ckYear, false, {1901}},
    };
    // The cases show the field order minute, hour, day, month, weekday, year, second. A reversed
    // range such as 10-5 keeps only its start, and values come out sorted with duplicates gone. A
    // star anywhere in a list makes the field any, and an empty plan leaves the minute any and the
    // second at 0.
    for (const auto& c : cases) {
        TCronSchedulePlan p;
        p.SetText(c.plan);
        const TCronPart& part = p.GetPart(c.kind);
        EXPECT_EQ(part.IsAny(), c.any) << c.plan;
        if (!c.any) {
            EXPECT_EQ(part.Values(), c.values) << c.plan;
        }
    }
}

// The eighth field is the run limit. A star, text that is no number, or a plan of only five fields
// leaves it at 0.
TEST(CronPlan, RunLimitField) {
    TCronSchedulePlan p;
    p.SetText("0 * * * * * 0 3");
    EXPECT_EQ(p.RunLimit, 3);
    p.SetText("0 * * * * * 0 *");
    EXPECT_EQ(p.RunLimit, 0);
    p.SetText("0 * * * * * 0 lots");
    EXPECT_EQ(p.RunLimit, 0);
    p.SetText("0 * * * *");
    EXPECT_EQ(p.RunLimit, 0);
}

TEST(CronPlan, RunsOfBlanksNeverShiftTheFields) {
    // Doubled, leading, trailing and tab separators must parse like the plain '0 8 * * *'.
    for (const char* plan : {"0   8 * * *", "0  8   *  *  *", "  0 8 * * *  ", "0\t8 * * *", "0 8  *  * *"}) {
        TCronSchedulePlan p;
        p.SetText(plan);
        EXPECT_EQ(p.GetPart(ckMinute).Values(), std::vector<uint16_t>{0}) << plan;
        EXPECT_EQ(p.GetPart(ckHour).Values(), std::vector<uint16_t>{8}) << plan;
        EXPECT_TRUE(p.GetPart(ckDay).IsAny()) << plan;
        EXPECT_TRUE(p.GetPart(ckMonth).IsAny()) << plan;
    }
}

TEST(CronPlan, BadPlansAreRefusedWithAClearError) {
    struct Case {
        const char* plan;
        const char* message;
    } cases[] = {
        {"0 8 * * Monday", "'1day' is not a valid integer value"},
        {"5/2 * * * *", "'5/2' is not a valid integer value"},
        {"1,,2 * * * *", "'' is not a valid integer value"},
        {"*/0 * * * *", "Step 0 is not allowed in '*/0'"},
        {"1-10/-2 * * * *", "Step -2 is not allowed in '1-10/-2'"},
        {"0 25 * * *", "Value 25 is out of range 0-23 in '25'"},
        {"60 * * * *", "Value 60 is out of range 0-59 in '60'"},
        {"0 0 1-32 * *", "Value 32 is out of range 1-31 in '1-32'"},
        {"0 0 0 * *", "Value 0 is out of range 1-31 in '0'"},
        {"0 0 * 13 *", "Value 13 is out of range 1-12 in '13'"},
        {"0 0 * * 8", "Value 8 is out of range 1-7 in '8'"},
        {"0 0 * * * 1899", "Value 1899 is out of range 1900-3000 in '1899'"},
        {"-5 * * * *", "Value -5 is out of range 0-59 in '-5'"},
        {"*5 * * * *", "'*5' is not a valid integer value"},
        {"1-2-3 * * * *", "'2-3' is not a valid integer value"},
        {"0 70000 * * *", "Value 70000 is out of range 0-23 in '70000'"},
    };
    // Each refused plan must throw EConvertError with the exact message, which quotes the single
    // item that failed, e.g. '2-3' from 1-2-3.
    for (const auto& c : cases) {
        TCronSchedulePlan p;
        try {
            p.SetText(c.plan);
            ADD_FAILURE() << "accepted " << c.plan;
        } catch (const EConvertError& e) {
            EXPECT_STREQ(e.what(), c.message) << c.plan;
        }
    }
}

TEST(CronNext, ExamplesFromAFixedStart) {
    const TDateTime from = DT(2025, 6, 22, 10, 30, 15);  // a Sunday
    struct Case {
        const char* plan;
        const char* next;
    } cases[] = {
        {"0 8 * * *", "2025-06-23 08:00:00"},
        {"*/15 * * * *", "2025-06-22 10:45:00"},
        {"0 0 1 * Mon", "2025-09-01 00:00:00"},
        {"0 0 31 * *", "2025-07-31 00:00:00"},
        {"0 0 29 Feb *", "2028-02-29 00:00:00"},
        {"0 0 29 2 *", "2028-02-29 00:00:00"},
        {"0 12 * * * 2001", "none"},
        {"30 * * * * * 10", "2025-06-22 11:30:10"},
        {"30 10 * * * * 16", "2025-06-22 10:30:16"},
        {"", "2025-06-22 10:31:00"},
        {"0 0 * * Sun", "2025-06-29 00:00:00"},
        {"59 23 31 Dec * 2025", "2025-12-31 23:59:00"},
        {"0 0 31 Feb *", "none"},
    };
    // From 10:30:15, '30 * * * * * 10' finds 10:30:10 already gone and moves to 11:30:10, while
    // '30 10 * * * * 16' is one second ahead. '0 0 1 * Mon' needs day 1 and a Monday together,
    // first met on 1 September. 31 February never exists, so the answer is none.
    for (const auto& c : cases) EXPECT_EQ(Next(c.plan, from), c.next) << c.plan;
}

TEST(CronNext, ExactlyOnAnOccurrenceGivesTheNextOne) {
    EXPECT_EQ(Next("0 8 * * *", DT(2025, 6, 22, 8, 0, 0)), "2025-06-23 08:00:00");
    EXPECT_EQ(Next("0 8 * * *", DT(2025, 6, 22, 7, 59, 59)), "2025-06-22 08:00:00");  // one second later
    EXPECT_EQ(Next("0 8 * * *", DT(2025, 6, 22, 7, 59, 58)), "2025-06-22 08:00:00");
    // A fraction of a second before the run still gives the run itself, not the one a day later.
    EXPECT_EQ(Next("0 8 * * *", DT(2025, 6, 22, 7, 59, 58) + 0.9 / 86400), "2025-06-22 08:00:00");
}

TEST(CronNext, BoundsEndTheSearch) {
    TCronSchedulePlan p;
    p.SetText("0 8 * * *");
    TDateTime t;
    // A bound one second before 08:00 finds nothing; a bound on 08:00 itself finds it.
    EXPECT_FALSE(NextOccurrence(p, DT(2025, 6, 22, 9), 0, DT(2025, 6, 23, 7, 59, 59), t));
    EXPECT_TRUE(NextOccurrence(p, DT(2025, 6, 22, 9), 0, DT(2025, 6, 23, 8), t));
    // With the third argument at 1 July and no upper bound, the test expects the search to begin
    // there rather than at from.
    EXPECT_TRUE(NextOccurrence(p, DT(2025, 6, 22, 9), DT(2025, 7, 1), 0, t));
    EXPECT_EQ(Text(t), "2025-07-01 08:00:00");
    EXPECT_FALSE(NextOccurrence(p, DT(3000, 12, 31, 9), 0, 0, t));  // past the last year
    // a result reached without a restart of the search is still held to the bound
    p.SetText("0 8 12 10 * 2030");
    EXPECT_FALSE(NextOccurrence(p, DT(2026, 4, 8), 0, DT(2030, 4, 9), t));
    EXPECT_TRUE(NextOccurrence(p, DT(2026, 4, 8), 0, DT(2030, 10, 12, 8), t));
    EXPECT_EQ(Text(t), "2030-10-12 08:00:00");
}

TEST(CronNext, AgreesWithABruteForceScanOnATableOfPlans) {
    const char* plans[] = {
        "0 8 * * *",         "*/15 * * * *",       "0 0 1 * Mon",           "0 0 31 * *",
        "0 0 29 Feb *",      "30 * * * * * 10",    "",                      "5,10-20/5 3-5 * Jan-Mar,Dec Tue,Thu",
        "59 23 31 Dec *",    "0 0 * * Sun",        "*/7 */5 1-10/3 * *",    "0 12 13 * Fri",
        "15 10 * * * 2025-2026 */20", "0 0 30 * *", "0 0 29-31 * Wed",      "1-59/29 * * 6-8 Sat,Sun * 5-7",
        "0 0 31 4,6,9,11 *", "0 23 * * * * 59",    "45 23 28-31 * *",       "0 0 1 1 * 2027",
    };
    const TDateTime starts[] = {DT(2024, 2, 28, 23, 59, 59), DT(2025, 12, 31, 23, 59, 30), DT(2025, 6, 22, 10, 30, 15),
                                DT(2023, 1, 31, 12, 0, 0),   DT(2027, 3, 1, 0, 0, 0),      DT(2024, 12, 31, 23, 45, 0)};
    for (const char* plan : plans) {
        TCronSchedulePlan p;
        p.SetText(plan);
        for (TDateTime from : starts) {
            // Nine years of 366 days reach past every gap in these plans, 29 February included.
            // Both sides must also agree on plans with no occurrence at all, such as 31 April.
            TDateTime until = from + 9 * 366;
            TDateTime t;
            std::string got = NextOccurrence(p, from, 0, until, t) ? Text(t) : "none";
            EXPECT_EQ(got, BruteForce(p, from, until)) << "'" << plan << "' from " << Text(from);
        }
    }
}

TEST(CronNext, AgreesWithABruteForceScanOnRandomPlans) {
    // A fixed seed draws the same 500 plans on every run, so a failure can be replayed.
    std::mt19937 rng(20250622);
    // Draws one field as a star, a single value, an ordered range, a step from the star, or a
    // two-item list that may be out of order or repeat a value.
    auto field = [&](int lo, int hi) -> std::string {
        switch (rng() % 5) {
            case 0: return "*";
            case 1: return std::to_string(lo + int(rng() % unsigned(hi - lo + 1)));
            case 2: {
                int a = lo + int(rng() % unsigned(hi - lo + 1)), b = lo + int(rng() % unsigned(hi - lo + 1));
                return std::to_string(std::min(a, b)) + "-" + std::to_string(std::max(a, b));
            }
            case 3: return "*/" + std::to_string(1 + rng() % unsigned(hi - lo + 1));
            default: {
                int a = lo + int(rng() % unsigned(hi - lo + 1)), b = lo + int(rng() % unsigned(hi - lo + 1));
                return std::to_string(a) + "," + std::to_string(b);
            }
        }
    };
    for (int i = 0; i < 500; ++i) {
        // The year is a star two times in three, so most plans are not tied to one year; the
        // seventh field is the second.
        std::string plan = field(0, 59) + " " + field(0, 23) + " " + field(1, 31) + " " + field(1, 12) + " " +
                           field(1, 7) + " " + (rng() % 3 ? "*" : field(2024, 2032)) + " " + field(0, 59);
        TCronSchedulePlan p;
        p.SetText(plan);
        // Days up to 28 keep every drawn start a real date in any month.
        TDateTime from = DT(2024 + int(rng() % 3), 1 + rng() % 12, 1 + rng() % 28, int(rng() % 24), int(rng() % 60),
                            int(rng() % 60));
        TDateTime until = from + 4 * 366;
        TDateTime t;
        std::string got = NextOccurrence(p, from, 0, until, t) ? Text(t) : "none";
        // ASSERT stops at the first disagreement instead of printing up to 500.
        ASSERT_EQ(got, BruteForce(p, from, until)) << "'" << plan << "' from " << Text(from);
    }
}

TEST(CronScheduler, FiresAtTheNextRunAndComputesTheFollowingOne) {
    ClockGuard clock(DT(2025, 6, 22, 7, 59, 0));
    TCronScheduler s;
    int fired = 0;
    TCronSchedulerEvent& e = s.AddEvent("save", "0 8 * * *", [&](TCronSchedulerEvent&) { ++fired; });
    EXPECT_FALSE(e.Active);  // not started
    // Ticks before Start never fire.
    s.Tick();
    EXPECT_EQ(fired, 0);
    e.Start();
    // Start works out the first run from the clock.
    EXPECT_EQ(Text(e.NextRun), "2025-06-22 08:00:00");
    ClockGuard::now = DT(2025, 6, 22, 7, 59, 59);
    s.Tick();
    EXPECT_EQ(fired, 0);
    // A tick 0.3 s after the run fires it and sets the next run a day later; a second tick at the
    // same time fires nothing.
    ClockGuard::now = DT(2025, 6, 22, 8, 0, 0) + 0.3 / 86400;
    s.Tick();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(e.RunCount, 1);
    EXPECT_EQ(Text(e.NextRun), "2025-06-23 08:00:00");
    s.Tick();
    EXPECT_EQ(fired, 1);
    // missed occurrences are not repeated: one firing, then the next from now
    ClockGuard::now = DT(2025, 6, 27, 12, 0, 0);
    // Five days late, the first tick fires once and sets the next run from now; the second tick
    // finds it tomorrow at 08:00 and does nothing.
    s.Tick();
    s.Tick();
    EXPECT_EQ(fired, 2);
    EXPECT_EQ(Text(e.NextRun), "2025-06-28 08:00:00");
}

TEST(CronScheduler, RunLimitStopsTheEvent) {
    ClockGuard clock(DT(2025, 6, 22, 10, 0, 30));
    TCronScheduler s;
    int fired = 0;
    // All stars with second 0 and a run limit of 3. Ticks at 10:01 to 10:06 fire at 10:01, 10:02
    // and 10:03, then the event goes inactive.
    TCronSchedulerEvent& e = s.AddEvent("three", "* * * * * * 0 3", [&](TCronSchedulerEvent&) { ++fired; });
    e.Start();
    for (int minute = 1; minute <= 6; ++minute) {
        ClockGuard::now = DT(2025, 6, 22, 10, minute, 0);
        s.Tick();
    }
    EXPECT_EQ(fired, 3);
    EXPECT_FALSE(e.Active);
    EXPECT_EQ(s.Count(), 1);  // an inactive event stays in the list
}

TEST(CronScheduler, PlanWithoutAFutureOccurrenceGoesInactiveAtOnce) {
    ClockGuard clock(DT(2025, 6, 22));
    TCronScheduler s;
    // Only 2001 is allowed while the clock reads 2025, so Start finds no run; the null handler is
    // never needed.
    TCronSchedulerEvent& e = s.AddEvent("past", "0 12 * * * 2001", nullptr);
    e.Start();
    EXPECT_FALSE(e.Active);
}

TEST(CronScheduler, BadPlanLeavesTheEventInTheListInactive) {
    TCronScheduler s;
    // AddEvent throws for the bad plan, but the event it created stays listed, inactive, under its
    // name.
    EXPECT_THROW(s.AddEvent("bad", "0 8 * * Monday", nullptr), EConvertError);
    ASSERT_EQ(s.Count(), 1);
    EXPECT_FALSE(s.Event(0).Active);
    EXPECT_EQ(s.Event(0).Name, "bad");
}

TEST(CronScheduler, RefusedPlanTextLeavesTheEventAsItWas) {
    ClockGuard clock(DT(2025, 6, 22, 7, 59, 0));
    TCronScheduler s;
    int fired = 0;
    TCronSchedulerEvent& e = s.AddEvent("save", "0 8 * * *", [&](TCronSchedulerEvent&) { ++fired; });
    e.Start();
    // The same refused text twice: refused both times, the old plan stands.
    for (const char* bad : {"*/0 9 * * *", "*/0 9 * * *", "0 9 * * Monday", "0 9 99 * *"}) {
        SCOPED_TRACE(bad);
        // A refusal must leave the text, the next run and the parsed plan all as they were.
        EXPECT_THROW(e.SetPlanText(bad), EConvertError);
        EXPECT_EQ(e.PlanText, "0 8 * * *");
        EXPECT_EQ(Text(e.NextRun), "2025-06-22 08:00:00");
        EXPECT_TRUE(e.Plan.GetPart(ckHour).Matches(8));
        EXPECT_FALSE(e.Plan.GetPart(ckHour).Matches(9));
    }
    // An accepted text recomputes the next run at once from the clock.
    e.SetPlanText("0 9 * * *");
    EXPECT_EQ(Text(e.NextRun), "2025-06-22 09:00:00");
    ClockGuard::now = DT(2025, 6, 22, 9, 0, 0);
    s.Tick();
    EXPECT_EQ(fired, 1);
}

TEST(CronScheduler, EventWithAnEmptyPlanFiresAtSecondZeroOfEachMinute) {
    ClockGuard clock(DT(2025, 6, 22, 10, 0, 30));
    TCronScheduler s;
    int fired = 0;
    TCronSchedulerEvent& e = s.AddEvent("empty", "", [&](TCronSchedulerEvent&) { ++fired; });
    e.Start();
    // An empty plan runs at second 0 of each minute, so from 10:00:30 the next run is 10:01:00 and
    // ticks through 10:00:59 fire nothing.
    EXPECT_EQ(Text(e.NextRun), "2025-06-22 10:01:00");
    for (int second = 31; second < 60; ++second) {
        ClockGuard::now = DT(2025, 6, 22, 10, 0, second);
        s.Tick();
    }
    EXPECT_EQ(fired, 0);
    ClockGuard::now = DT(2025, 6, 22, 10, 1, 0);
    s.Tick();
    EXPECT_EQ(fired, 1);
}

// A clock set back (a machine that ran with its clock ahead for years, then
// corrected) does not hold the event until the clock reaches the old next run
// again: the next run counts from the time the clock now reads. The hour that
// the end of summer time repeats is no step back (universal time goes on):
// the event waits for its next run, as it always did.
TEST(CronScheduler, ClockSetBackFiresAtTheNextOccurrenceFromTheNewTime) {
    struct Case {
        const char* what;
        const char* plan;
        TDateTime start;     // local time when the event is started
        TDateTime firedAt;   // a run before the clock goes back (0: none)
        TDateTime setBack;   // what the local clock then reads
        int offsetAfter;     // hours the local clock is ahead of universal time from then on (3 before)
        const char* nextRun; // the next run worked out at the first tick after
    } cases[] = {
        {"years back after a run", "0 * * * *", DT(2031, 1, 1, 7, 30, 0), DT(2031, 1, 1, 8, 0, 0),
         DT(2026, 12, 17, 7, 10, 0), 3, "2026-12-17 08:00:00"},
        {"years back before the first run", "0 8 * * *", DT(2031, 3, 1, 10, 0, 30), 0, DT(2026, 12, 17, 7, 59, 0), 3,
         "2026-12-17 08:00:00"},
        {"an hour back", "", DT(2026, 12, 17, 8, 58, 30), DT(2026, 12, 17, 8, 59, 0), DT(2026, 12, 17, 8, 0, 10), 3,
         "2026-12-17 08:01:00"},
        // a step back of under a second right after a run: that second is not run again
        {"half a second back", "", DT(2026, 12, 17, 7, 59, 30), DT(2026, 12, 17, 8, 0, 0) + 0.3 / 86400,
         DT(2026, 12, 17, 7, 59, 59) + 0.8 / 86400, 3, "2026-12-17 08:01:00"},
        {"the hour repeated at the end of summer time", "", DT(2026, 10, 25, 3, 58, 30), DT(2026, 10, 25, 3, 59, 0),
         DT(2026, 10, 25, 3, 0, 10), 2, "2026-10-25 04:00:00"},
    };
    // Static so that the capture-free lambda can read it; each case changes it to model a new
    // offset between local and universal time.
    static int offset;
    // Universal time is local time minus offset hours. At 03:59 local with offset 3 it is 00:59,
    // and at 03:00:10 with offset 2 it is 01:00:10. So the repeated summer hour still moves
    // forward in universal time.
    SetCronUtcClock([] { return ClockGuard::now - offset / 24.0; });
    struct UtcGuard {
        // Clears the universal clock when the test ends, even when a failed ASSERT leaves the loop
        // early.
        ~UtcGuard() { SetCronUtcClock(nullptr); }
    } utcGuard;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClockGuard clock(c.start);
        offset = 3;
        TCronScheduler s;
        int fired = 0;
        TCronSchedulerEvent& e = s.AddEvent("save", c.plan, [&](TCronSchedulerEvent&) { ++fired; });
        e.Start();
        int expected = 0;
        if (c.firedAt != 0) {
            ClockGuard::now = c.firedAt;
            s.Tick();
            ASSERT_EQ(fired, ++expected);
        }
        ClockGuard::now = c.setBack;
        // The local clock jumps and the offset changes together, before the tick that has to
        // notice them.
        offset = c.offsetAfter;
        s.Tick();
        EXPECT_EQ(fired, expected);
        EXPECT_EQ(Text(e.NextRun), c.nextRun);
        // Half a second before the new next run must not fire; on it the event must fire and
        // record the clock's time as its last run.
        ClockGuard::now = e.NextRun - 0.5 / 86400;
        s.Tick();
        EXPECT_EQ(fired, expected);
        ClockGuard::now = e.NextRun;
        s.Tick();
        EXPECT_EQ(fired, expected + 1);
        EXPECT_EQ(e.LastRun, ClockGuard::now);
    }
}

TEST(CronScheduler, HandlerErrorLeavesTheTickAndLaterEventsFireNextTime) {
    ClockGuard clock(DT(2025, 6, 22, 7, 59, 0));
    TCronScheduler s;
    std::vector<std::string> order;
    s.AddEvent("a", "0 8 * * *", [&](TCronSchedulerEvent&) {
         order.push_back("a");
         throw std::runtime_error("boom");
     }).Start();
    s.AddEvent("b", "0 8 * * *", [&](TCronSchedulerEvent&) { order.push_back("b"); }).Start();
    ClockGuard::now = DT(2025, 6, 22, 8, 0, 0);
    // The first handler's exception leaves Tick, so b, due at the same time, is not reached. The
    // next tick fires b and does not fire a again.
    EXPECT_THROW(s.Tick(), std::runtime_error);
    EXPECT_EQ(order, (std::vector<std::string>{"a"}));
    s.Tick();
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

TEST(CronScheduler, AnEventMayRemoveItselfWhileItFires) {
    ClockGuard clock(DT(2025, 6, 22, 7, 59, 0));
    TCronScheduler s;
    int fired = 0;
    s.AddEvent("once", "0 8 * * *", [&](TCronSchedulerEvent& e) {
         ++fired;
         // Removes itself from inside its own handler, so the tick must cope with the list
         // shrinking under it.
         s.Remove(&e);
     }).Start();
    ClockGuard::now = DT(2025, 6, 22, 8, 0, 0);
    s.Tick();
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(s.Count(), 0);
    // On an empty list both Delete(0) and Remove(nullptr) report false.
    EXPECT_FALSE(s.Delete(0));
    EXPECT_FALSE(s.Remove(nullptr));
}

TEST(CronPart, StepsMoveTheTimeOrRestartTheSearch) {
    TCronSchedulePlan p;
    p.SetText("30 8 * * * 2030");
    // Each Match call moves t forward to its field's next allowed value. False means a larger unit
    // changed and the search must start over; true means t may go on to the next field.
    TDateTime t = DT(2025, 6, 22, 10, 15, 0);
    EXPECT_FALSE(p.GetPart(ckHour).MatchHour(t));  // 8 lies behind: next day at 08:00, restart
    EXPECT_EQ(Text(t), "2025-06-23 08:00:00");
    EXPECT_TRUE(p.GetPart(ckMinute).MatchMinute(t));  // 30 lies ahead in the same hour: passes
    EXPECT_EQ(Text(t), "2025-06-23 08:30:00");
    // The year step jumps to the start of 2030 and still passes.
    EXPECT_TRUE(p.GetPart(ckYear).MatchYear(t));
    EXPECT_EQ(Text(t), "2030-01-01 00:00:00");
    p.SetText("0 0 * * * 2001");
    t = DT(2025, 6, 22);
    EXPECT_FALSE(p.GetPart(ckYear).MatchYear(t));  // no year left: nothing found, t unchanged
    EXPECT_EQ(Text(t), "2025-06-22 00:00:00");
}
