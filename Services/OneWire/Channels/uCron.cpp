/*
 * Turns plan texts into seven sorted sets of allowed values, one per time unit, and searches
 * forward from a time for the first second that every set allows. The search works on whole
 * seconds since 1899-12-30, decoded to a proleptic Gregorian date and time at each step.
 * NextOccurrence asks the parts in order from year down to second. Each part either accepts the
 * time, moves it forward inside its own unit, or moves it into a larger unit and makes the search
 * start over. Events keep a plan, count their runs and work out their next run from the last run
 * or from the clock, and the scheduler's Tick fires every active event in turn.
 */
#include "uCron.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>

namespace vorlak {

const char* const MonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const DayNames[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};

namespace {

// Lower and upper bounds of each part, indexed by TCronKind: minute 0-59, hour 0-23, day 1-31,
// month 1-12, weekday 1-7, year 1900-3000, second 0-59.
const uint16_t kMin[7] = {0, 0, 1, 1, 1, 1900, 0};
const uint16_t kMax[7] = {59, 23, 31, 12, 7, 3000, 59};

// ---- calendar arithmetic on whole seconds since 1899-12-30 00:00:00 ----------

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
    // The year is counted from March, so a leap day is the last day of its year and January and
    // February belong to the year before. Worked: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306
    // and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const int64_t era = FloorDiv(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// This is the inverse of DaysFromCivil. Adding 719468 moves day 0 to 0000-03-01, the start of a
// 400-year era of 146097 days, and mp counts months from March, so 0 is March and 10 is January.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    const int64_t era = FloorDiv(z, 146097);
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = yoe + era * 400 + (m <= 2);
}

constexpr int64_t kEpochShift = 25569;  // 1970-01-01 as days since 1899-12-30

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int64_t y, int m) {
    static const int dim[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : dim[m - 1];
}

struct Civil {
    int64_t y;
    int mo, d, h, mi, s;
    int64_t day;  // days since 1899-12-30
};

// A month above 12 rolls into the next year, since the day step asks for month 13 in December. A
// day beyond the month's end is not clamped; it counts on into the following month.
int64_t Encode(int64_t y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    while (mo > 12) {
        mo -= 12;
        ++y;
    }
    return (DaysFromCivil(y, mo, d) + kEpochShift) * 86400 + h * 3600 + mi * 60 + s;
}

// The day is floored, so a time before 1899-12-30 still gets a second of the day in 0..86399.
Civil Decode(int64_t t) {
    Civil c;
    c.day = FloorDiv(t, 86400);
    int64_t sod = t - c.day * 86400;
    CivilFromDays(c.day - kEpochShift, c.y, c.mo, c.d);
    c.h = int(sod / 3600);
    c.mi = int(sod / 60 % 60);
    c.s = int(sod % 60);
    return c;
}

// Monday 1 .. Sunday 7 (1899-12-30 was a Saturday).
int Weekday(int64_t day) { return int(((day + 5) % 7 + 7) % 7) + 1; }

// The value is rounded to whole milliseconds before the seconds are floored, so a date-time stored
// a hair below a full second still counts as that second.
int64_t ToMs(TDateTime dt) { return std::llround(dt * 86400000.0); }
int64_t ToSeconds(TDateTime dt) { return FloorDiv(ToMs(dt), 1000); }
TDateTime FromSeconds(int64_t t) {
    int64_t day = FloorDiv(t, 86400);
    return double(day) + double(t - day * 86400) / 86400.0;
}

// Every case-insensitive occurrence of name is replaced, and the search resumes after the inserted
// text, so a replacement is never matched again. Example: 'jan-MAR' run through the month names
// gives '1-3'.
std::string ReplaceNoCase(std::string text, const std::string& name, const std::string& by) {
    auto lower = [](std::string s) {
        for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    std::string ln = lower(name);
    size_t p = 0;
    for (;;) {
        std::string lt = lower(text);
        p = lt.find(ln, p);
        if (p == std::string::npos) return text;
        text.replace(p, name.size(), by);
        p += by.size();
    }
}

// Clocks may be installed from any thread while the scheduler reads them. A null pointer means no
// clock of its own is set.
std::atomic<TCronClock> g_clock{nullptr};
std::atomic<TCronClock> g_utcClock{nullptr};

}  // namespace

void SetCronClock(TCronClock clock) { g_clock.store(clock); }

TDateTime CronNow() {
    TCronClock c = g_clock.load();
    return c ? c() : Now();
}

void SetCronUtcClock(TCronClock clock) { g_utcClock.store(clock); }

// Falls back first to the installed local clock, then to the system's real-time clock converted to
// days since 1899-12-30.
TDateTime CronUtcNow() {
    if (TCronClock c = g_utcClock.load()) return c();
    if (TCronClock c = g_clock.load()) return c();
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const double unixEpoch = 25569.0;  // 1970-01-01 as a date-time
    return unixEpoch + (double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9) / 86400.0;
}

// ---- TCronPart ---------------------------------------------------------------

TCronPart::TCronPart(uint8_t kind) : min_(kMin[kind]), max_(kMax[kind]), kind_(kind) {}

// The part is left with no values and any_ false, which IsAny still reports as matching
// everything.
void TCronPart::Clear() {
    any_ = false;
    values_.clear();
    text_.clear();
}

// Parsing is skipped when the text is unchanged.
void TCronPart::SetText(const std::string& text) {
    if (text == text_) return;
    text_ = text;
    Parse();
}

// An empty text gives no items and so no values, which matches everything, the same as '*'. A '*'
// among other items, as in '5,*', wins over them.
void TCronPart::Parse() {
    any_ = false;
    values_.clear();
    if (text_ == "*") {
        any_ = true;
        return;
    }
    std::vector<std::string> items;
    SplitText(text_, ',', items);
    for (const auto& item : items) {
        if (item == "*") {
            any_ = true;
            values_.clear();
        } else {
            ParseItem(item);  // parsed also after a "*", so that a bad item is still refused
        }
    }
    if (any_) values_.clear();
}

// Names are turned into numbers before anything else, so 'Mon-Fri' parses like '1-5'.
void TCronPart::ParseItem(std::string item) {
    if (kind_ == ckMonth)
        for (int i = 0; i < 12; ++i) item = ReplaceNoCase(item, MonthNames[i], std::to_string(i + 1));
    if (kind_ == ckWeekday)
        for (int i = 0; i < 7; ++i) item = ReplaceNoCase(item, DayNames[i], std::to_string(i + 1));
    const std::string original = item;
    auto checkRange = [&](int32_t v) {
        if (v < int32_t(min_) || v > int32_t(max_))
            throw EConvertError(Format("Value %d is out of range %u-%u in '%s'", v, unsigned(min_), unsigned(max_),
                                       original.c_str()));
    };
    size_t dash = item.find('-');
    bool star = !item.empty() && item[0] == '*';
    // This branch handles a plain value: either there is no dash, or the dash sits only at the
    // front, as in a negative number. checkRange then refuses such a number, since no part's
    // minimum is below 0.
    if ((dash == std::string::npos || dash == 0) && !star) {
        int32_t v = StrToInt(item);
        checkRange(v);
        AddValue(v);
        return;
    }
    int32_t step = 1;
    size_t slash = item.find('/');
    if (slash != std::string::npos && slash >= 1) {
        step = StrToInt(item.substr(slash + 1));
        item.resize(slash);
        // A step below 1 would never reach the end of its range.
        if (step < 1) throw EConvertError(Format("Step %d is not allowed in '%s'", step, original.c_str()));
    }
    int32_t from, to;
    dash = item.find('-');
    if (dash != std::string::npos) {
        from = StrToInt(item.substr(0, dash));
        to = StrToInt(item.substr(dash + 1));
        checkRange(from);
        checkRange(to);
    } else {
        // With no dash, only a bare '*' is left, and it spans the part's whole range.
        if (item != "*") throw EConvertError("'" + item + "' is not a valid integer value");
        from = min_;
        to = max_;
    }
    AddValue(from);  // the first value even when it is above the end ('10-5' allows 10)
    // counted in 64 bits: a step near the largest Int32 must end the range, not wrap
    for (int64_t v = int64_t(from) + step; v <= to; v += step) AddValue(int32_t(v));
}

bool TCronPart::Find(uint16_t v, int32_t& index) const {
    auto it = std::lower_bound(values_.begin(), values_.end(), v);
    index = int32_t(it - values_.begin());
    return it != values_.end() && *it == v;
}

// values_ stays sorted and free of duplicates because each value is inserted at the index Find
// reports. Values outside min_..max_ after the cast to 16 bits are dropped without error.
void TCronPart::AddValue(int32_t value) {
    uint16_t v = uint16_t(value);
    if (v < min_ || v > max_) return;
    int32_t index;
    if (Find(v, index)) return;
    values_.insert(values_.begin() + index, v);
}

bool TCronPart::Matches(uint16_t v) const {
    int32_t index;
    return IsAny() || Find(v, index);
}

// IsAny guarantees values_ is not empty below this point. A result below v means the values
// wrapped round, which Step reads as a move into the next larger unit. Example: values {10, 40}
// and v 45 give 10.
uint16_t TCronPart::NextValue(uint16_t v) const {
    if (IsAny()) return v;
    auto it = std::lower_bound(values_.begin(), values_.end(), v);
    if (it != values_.end()) return *it;
    return values_.front();
}

// ---- plan ----------------------------------------------------------------------

TCronSchedulePlan::TCronSchedulePlan() {
    // parts_ is indexed by TCronKind, so part k gets the bounds kMin[k] and kMax[k].
    for (uint8_t k = 0; k < 7; ++k) parts_[k] = std::make_unique<TCronPart>(k);
}

void TCronSchedulePlan::Clear() {
    RunLimit = 0;
    for (auto& p : parts_) p->Clear();
}

// Example: 'a,,b' gives 'a', '' and 'b'; 'a,' gives only 'a'; an empty text gives no items.
void SplitText(const std::string& text, char separator, std::vector<std::string>& list) {
    list.clear();
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == separator) {
            list.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (start < text.size()) list.push_back(text.substr(start));
}

// After a closing quote the field runs on to the next delimiter, so '"a"b c' gives 'ab' and 'c'.
void SplitDelimited(const std::string& text, char delimiter, char quote, std::vector<std::string>& list) {
    list.clear();
    size_t i = 0, n = text.size();
    if (n == 0) return;
    for (;;) {
        std::string field;
        if (i < n && text[i] == quote) {
            ++i;
            while (i < n) {
                if (text[i] == quote) {
                    if (i + 1 < n && text[i + 1] == quote) {
                        field += quote;
                        i += 2;
                    } else {
                        ++i;
                        break;
                    }
                } else {
                    field += text[i++];
                }
            }
        }
        while (i < n && text[i] != delimiter) field += text[i++];
        list.push_back(field);
        if (i >= n) break;
        ++i;  // the delimiter
        if (i >= n) {
            list.emplace_back();  // a delimiter at the very end adds an empty field
            break;
        }
    }
}

std::vector<std::string> ParsePlan(const std::string& text) {
    // These are the defaults for fields the text leaves out: the first six are empty and match
    // everything, the second is 0 and the run count is '*'.
    std::vector<std::string> fields = {"", "", "", "", "", "", "0", "*"};
    std::string s;
    // A space is put before each '*', so stars written together become separate fields: '0 9***'
    // gives '0 9 * * *'.
    for (char c : text) {
        if (c == '*')
            s += " *";
        else if (c == '\t' || c == '\r' || c == '\n')
            s += ' ';
        else
            s += c;
    }
    // Every run of blanks becomes one space, so that no field is ever left
    // empty by extra blanks and the fields behind it keep their places.
    std::string collapsed;
    for (char c : s) {
        if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
        collapsed += c;
    }
    std::string joined;
    // A space after a comma is dropped, so a list written as '1, 2' stays one field.
    for (size_t i = 0; i < collapsed.size(); ++i) {
        if (collapsed[i] == ',' && i + 1 < collapsed.size() && collapsed[i + 1] == ' ') {
            joined += ',';
            ++i;
        } else {
            joined += collapsed[i];
        }
    }
    size_t b = joined.find_first_not_of(' ');
    size_t e = joined.find_last_not_of(' ');
    std::string trimmed = b == std::string::npos ? std::string() : joined.substr(b, e - b + 1);
    std::vector<std::string> list;
    SplitDelimited(trimmed, ' ', '"', list);
    // Fields past the eighth are ignored.
    for (size_t i = 0; i < list.size() && i < 8; ++i) fields[i] = list[i];
    return fields;
}

// Clear resets every part's text, so each part ends up as its new field says, even when the field
// equals the part's old text.
void TCronSchedulePlan::SetText(const std::string& text) {
    Clear();
    std::vector<std::string> fields = ParsePlan(text);
    for (uint8_t k = 0; k < 7; ++k) parts_[k]->SetText(fields[k]);
    // A run count of 0 means no limit, so '*' maps to 0, and so does a text that StrToIntDef
    // cannot read.
    RunLimit = fields[7] == "*" ? 0 : StrToIntDef(fields[7], 0);
}

// One step of the search on t (whole seconds): the step passes (t possibly moved
// forward within the larger units), the search restarts from the moved t, or
// (year) it ends without a result.
TCronPart::TStep TCronPart::Step(int64_t& t) const {
    Civil c = Decode(t);
    switch (kind_) {
        case ckYear: {
            // Beyond the year 3000 nothing can match, which also ends a search that has run past
            // every allowed year.
            if (c.y > 3000) return TStep::NotFound;
            if (c.y < 0) {  // far before any plan's years: start at year 0
                t = Encode(0, 1, 1);
                return TStep::Restart;
            }
            uint16_t nv = NextValue(uint16_t(c.y));
            // A next value below the current year means no allowed year is left.
            if (nv < c.y) return TStep::NotFound;
            // 1 January 00:00:00 is the earliest moment of the later year, so the parts below can
            // still pick their first values. The step is a Pass because no larger unit changed.
            if (nv > c.y) t = Encode(nv, 1, 1);
            return TStep::Pass;
        }
        case ckMonth: {
            uint16_t nv = NextValue(uint16_t(c.mo));
            // The months wrapped, so the month comes only next year. Because the year changed, the
            // year part must be checked again.
            if (nv < c.mo) {
                t = Encode(c.y + 1, nv, 1);
                return TStep::Restart;
            }
            if (nv > c.mo) t = Encode(c.y, nv, 1);
            return TStep::Pass;
        }
        case ckDay: {
            uint16_t nv = NextValue(uint16_t(c.d));
            // The days wrapped, so the day comes in the next month, clamped to that month's
            // length, and the restart checks it again. Example: days {30} on 31 January give 28
            // February, where the day step finds 30 too large and moves to 1 March, then to 30
            // March.
            if (nv < c.d) {
                int64_t y = c.y;
                int m = c.mo + 1;
                if (m > 12) {
                    m = 1;
                    ++y;
                }
                t = Encode(y, m, std::min<int>(nv, DaysInMonth(y, m)));
                return TStep::Restart;
            }
            if (nv > c.d) {
                // An allowed day that this month does not have, such as 31 in April, sends the
                // search to the first of the next month.
                if (nv > DaysInMonth(c.y, c.mo)) {
                    t = Encode(c.y, c.mo + 1, 1);
                    return TStep::Restart;
                }
                t = Encode(c.y, c.mo, nv);
            }
            return TStep::Pass;
        }
        case ckWeekday: {
            // A date must pass both the day part and the weekday part, since the search needs
            // every part to pass. add counts the days to the next allowed weekday and lands at
            // midnight: Saturday (6) to Monday (1) gives 7 - 6 + 1 = 2.
            int wd = Weekday(c.day);
            uint16_t nv = NextValue(uint16_t(wd));
            if (nv == wd) return TStep::Pass;
            int add = nv > wd ? nv - wd : 7 - wd + nv;
            t = (c.day + add) * 86400;
            return TStep::Restart;
        }
        case ckHour: {
            uint16_t nv = NextValue(uint16_t(c.h));
            // Wrapped hours, minutes and seconds move into the next day, hour or minute. That can
            // change a larger unit, so they restart the search.
            if (nv < c.h) {
                t = (c.day + 1) * 86400 + nv * 3600;
                return TStep::Restart;
            }
            if (nv > c.h) t = c.day * 86400 + nv * 3600;
            return TStep::Pass;
        }
        case ckMinute: {
            uint16_t nv = NextValue(uint16_t(c.mi));
            int64_t hourStart = c.day * 86400 + c.h * 3600;
            if (nv < c.mi) {
                t = hourStart + 3600 + nv * 60;
                return TStep::Restart;
            }
            if (nv > c.mi) t = hourStart + nv * 60;
            return TStep::Pass;
        }
        default: {  // second
            uint16_t nv = NextValue(uint16_t(c.s));
            int64_t minuteStart = c.day * 86400 + c.h * 3600 + c.mi * 60;
            if (nv < c.s) {
                t = minuteStart + 60 + nv;
                return TStep::Restart;
            }
            if (nv > c.s) t = minuteStart + nv;
            return TStep::Pass;
        }
    }
}

// t stays unchanged only when the year part finds nothing; on a restart t has still moved.
bool TCronPart::Match(TDateTime& t) const {
    int64_t s = ToSeconds(t);
    TStep r = Step(s);
    if (r == TStep::NotFound) return false;
    t = FromSeconds(s);
    return r == TStep::Pass;
}

bool NextOccurrence(const TCronSchedulePlan& plan, TDateTime from, TDateTime notBefore, TDateTime until,
                    TDateTime& result) {
    // Dates far outside the calendar the plans can name end the search at once.
    auto sane = [](TDateTime d) { return std::isfinite(d) && d > -1e7 && d < 1e7; };
    TDateTime start = std::max(from, notBefore);
    if (!sane(start) || !std::isfinite(until)) return false;
    // An end at or beyond 1e7 days counts as no end at all, the same as an end of 0 or below.
    if (until >= 1e7) until = 0;
    // Adding 1 makes the result strictly later than the start, in whole seconds: a start at
    // 12:00:00.7 first tries 12:00:01.
    int64_t t = ToSeconds(start) + 1;
    const int64_t untilMs = until > 0 ? ToMs(until) : 0;
    // Larger units go first, so a jump in one of them lands at its start before the smaller units
    // choose their first values. The loop ends because every restart moves t forward and the year
    // part stops past 3000.
    static const uint8_t order[7] = {ckYear, ckMonth, ckDay, ckWeekday, ckHour, ckMinute, ckSecond};
    for (;;) {
        // The end is compared in milliseconds, so a run falling exactly on a whole-second until is
        // still allowed.
        if (until > 0 && t * 1000 > untilMs) return false;
        bool restart = false;
        for (uint8_t kind : order) {
            TCronPart::TStep r = plan.GetPart(kind).Step(t);
            if (r == TCronPart::TStep::NotFound) return false;
            if (r == TCronPart::TStep::Restart) {
                restart = true;
                break;
            }
        }
        if (restart) continue;
        // The steps may have moved t past the bound without a restart.
        if (until > 0 && t * 1000 > untilMs) return false;
        result = FromSeconds(t);
        return true;
    }
}

// ---- events and scheduler ------------------------------------------------------

void TCronSchedulerEvent::SetPlanText(const std::string& text) {
    // An unchanged text returns early and keeps the next run as it is.
    if (text == PlanText) return;
    // Parsed aside first: a refused text leaves the plan and its text as they
    // were, so setting the same refused text again is refused again.
    TCronSchedulePlan plan;
    plan.SetText(text);
    Plan = std::move(plan);
    PlanText = text;
    // The next run is worked out even for an inactive event, and a plan with no run left
    // deactivates it.
    ComputeNext();
}

// Counting starts over, and a LastRun of 0 makes ComputeNext count from the clock.
void TCronSchedulerEvent::Start() {
    Active = true;
    RunCount = 0;
    LastRun = 0;
    ComputeNext();
}

namespace {
const TDateTime kOneSecond = 1.0 / 86400.0;
}

void TCronSchedulerEvent::ComputeNext() {
    // After a run the search starts past LastRun, so the same second does not fire twice.
    if (LastRun != 0) {
        ComputeNextFrom(LastRun + kOneSecond);
        return;
    }
    // The universal time read together with the local start lets Fire tell later whether the clock
    // has gone back behind it.
    utcSeen_ = std::max(utcSeen_, CronUtcNow());
    ComputeNextFrom(CronNow() + kOneSecond);
}

void TCronSchedulerEvent::ComputeNextFrom(TDateTime from) {
    TDateTime next;
    if (NextOccurrence(Plan, from, StartTime, EndTime, next))
        NextRun = next;
    else
        Deactivate();
}

void TCronSchedulerEvent::Fire() {
    TDateTime now = CronNow();
    const TDateTime utc = CronUtcNow();
    if (utc < utcSeen_) {
        // The clock was set back. The next run was worked out from a later
        // time, and waiting for it could take as long as the step back (years
        // on a machine that ran with its clock ahead); it counts from now
        // instead, as at a start. The hour that the end of summer time
        // repeats is no step back: the event waits for its next run then.
        ComputeNextFrom(now + kOneSecond);
        if (!Active) return;
    }
    utcSeen_ = utc;
    // The clock check above runs even when the event is not yet due, so utcSeen_ follows the clock
    // on every tick.
    if (now < NextRun) return;
    ++RunCount;
    LastRun = now;
    // RunLimit is read as unsigned 32 bits. Example: with RunLimit 3, the third run deactivates
    // the event, and its handler is still called for that run.
    if (Plan.RunLimit != 0 && uint64_t(RunCount) >= uint64_t(uint32_t(Plan.RunLimit))) Deactivate();
    if (Active) ComputeNext();
    // The copy keeps the handler alive even if it deletes this event, and nothing of the event is
    // touched after the call.
    if (OnEvent) {
        TEventHandler handler = OnEvent;  // the handler may remove this event
        handler(*this);
    }
}

TCronSchedulerEvent& TCronScheduler::AddEvent(const std::string& name) {
    // Events are held by pointer, so a returned reference stays valid while more events are added,
    // until the event is deleted. A new event is inactive until Start.
    events_.push_back(std::make_unique<TCronSchedulerEvent>());
    events_.back()->Name = name;
    return *events_.back();
}

TCronSchedulerEvent& TCronScheduler::AddEvent(const std::string& name, const std::string& planText,
                                              TCronSchedulerEvent::TEventHandler handler) {
    TCronSchedulerEvent& e = AddEvent(name);
    e.SetPlanText(planText);
    e.SetOnEvent(std::move(handler));
    return e;
}

void TCronScheduler::Tick() {
    // count is taken first, so events added by handlers during this tick wait for the next tick.
    // The size check guards against events removed in the meantime.
    size_t count = events_.size();
    for (size_t i = 0; i < count && i < events_.size(); ++i) {
        TCronSchedulerEvent& e = *events_[i];
        if (e.Active) e.Fire();
    }
}

// Events are matched by address, and -1 means the event is not in the list.
int32_t TCronScheduler::IndexOf(const TCronSchedulerEvent* event) const {
    for (size_t i = 0; i < events_.size(); ++i)
        if (events_[i].get() == event) return int32_t(i);
    return -1;
}

// Erasing destroys the event, so every reference to it becomes invalid.
bool TCronScheduler::Delete(int32_t index) {
    if (index < 0 || size_t(index) >= events_.size()) return false;
    events_.erase(events_.begin() + index);
    return true;
}

bool TCronScheduler::Remove(const TCronSchedulerEvent* event) {
    int32_t i = IndexOf(event);
    return i >= 0 && Delete(i);
}

}  // namespace vorlak
