// A small cron-style scheduler. A plan text names the minutes, hours, days of
// the month, months, days of the week, years and seconds at which something is
// due, and optionally how many runs it gets:
//   minute hour day month weekday [year [second [run count]]]
// Each field is "*", or a list of items separated by ",": a number, a range
// "a-b", a stepped range "a-b/n" or "*/n"; months and weekdays also take their
// three-letter English names (any case). Missing fields match everything,
// except the second (default 0) and the run count (default "*", no limit).
// All times are local date-times (days since 1899-12-30) in whole seconds.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Utilities.h"
#include "Foundation/DateTime.h"

namespace vorlak {

enum TCronKind : uint8_t { ckMinute, ckHour, ckDay, ckMonth, ckWeekday, ckYear, ckSecond };

extern const char* const MonthNames[12];
extern const char* const DayNames[7];

class TCronPart {
public:
    explicit TCronPart(uint8_t kind);

    void Clear();
    // Parses the text when it differs from the current one. A bad item raises
    // EConvertError; so do a step below 1 and a value outside the kind's range.
    void SetText(const std::string& text);
    void Parse();
    void ParseItem(std::string item);
    void AddValue(int32_t v);
    // Binary search: True and the index, or False and the insertion index.
    bool Find(uint16_t v, int32_t& index) const;
    bool IsAny() const { return any_ || values_.empty(); }
    // V when allowed; else the smallest allowed value above V; else the smallest allowed value.
    uint16_t NextValue(uint16_t v) const;

    const std::string& Text() const { return text_; }
    uint16_t Min() const { return min_; }
    uint16_t Max() const { return max_; }
    uint8_t Kind() const { return kind_; }
    bool Any() const { return any_; }
    const std::vector<uint16_t>& Values() const { return values_; }
    int32_t Count() const { return int32_t(values_.size()); }
    // Allowed by this part.
    bool Matches(uint16_t v) const;

    // One step of the next-occurrence search for this part's kind: Pass (t
    // unchanged, or moved forward to the next allowed value of this unit),
    // Restart (t moved forward into a larger unit; the search starts over),
    // NotFound (the year part has no value left, or t is past the year 3000).
    enum class TStep : uint8_t { Pass, Restart, NotFound };
    TStep Step(int64_t& secondsSince1899) const;
    // The same on a date-time: True when the step passes; False when the search
    // restarts from the moved t, or (year part) when nothing can be found.
    bool Match(TDateTime& t) const;
    bool MatchYear(TDateTime& t) const { return Match(t); }
    bool MatchMonth(TDateTime& t) const { return Match(t); }
    bool MatchDay(TDateTime& t) const { return Match(t); }
    bool MatchWeekday(TDateTime& t) const { return Match(t); }
    bool MatchHour(TDateTime& t) const { return Match(t); }
    bool MatchMinute(TDateTime& t) const { return Match(t); }
    bool MatchSecond(TDateTime& t) const { return Match(t); }

private:
    std::string text_;
    uint16_t min_, max_;
    uint8_t kind_;
    bool any_ = false;
    std::vector<uint16_t> values_;
};

class TCronSchedulePlan {
public:
    TCronSchedulePlan();
    void Clear();
    TCronPart& GetPart(uint8_t kind) { return *parts_[kind]; }
    const TCronPart& GetPart(uint8_t kind) const { return *parts_[kind]; }
    void SetPart(uint8_t kind, const std::string& text) { parts_[kind]->SetText(text); }
    // Raises EConvertError for a field that is not a valid number, range, step or name.
    void SetText(const std::string& text);
    int32_t RunLimit = 0;

private:
    std::unique_ptr<TCronPart> parts_[7];
};

// The eight field texts of a plan: minute, hour, day, month, weekday, year, second, run count.
std::vector<std::string> ParsePlan(const std::string& text);
// Splits at every Separator; the text after the last one is an item only when not empty.
void SplitText(const std::string& text, char separator, std::vector<std::string>& list);
// Splits at Delimiter; a field that begins with Quote runs to the closing quote (doubled: one quote).
void SplitDelimited(const std::string& text, char delimiter, char quote, std::vector<std::string>& list);
// The first time after max(From, NotBefore) (whole seconds, at least one second later) that the
// plan allows, not after Until (when Until > 0) and not after the year 3000.
bool NextOccurrence(const TCronSchedulePlan& plan, TDateTime from, TDateTime notBefore, TDateTime until,
                    TDateTime& result);

// The clock the scheduler reads (local time); tests install their own. nullptr restores Now.
using TCronClock = TDateTime (*)();
void SetCronClock(TCronClock clock);
TDateTime CronNow();
// The same instant in universal time, which summer time does not move: the
// scheduler tells a clock that was set back from the end of summer time by
// it. Without a clock of its own it reads the installed local clock (a test's
// clock without summer time), or the system's when none is installed.
void SetCronUtcClock(TCronClock clock);
TDateTime CronUtcNow();

class TCronSchedulerEvent {
public:
    using TEventHandler = std::function<void(TCronSchedulerEvent& sender)>;

    // The plan starts as the empty text's plan (every minute at second 0), so
    // the plan always is what PlanText says.
    TCronSchedulerEvent() { Plan.SetText(""); }
    // Parses and installs a new plan text; a refused text raises EConvertError
    // and leaves the event's plan, text and next run unchanged.
    void SetPlanText(const std::string& text);
    void SetName(const std::string& name) { Name = name; }
    void SetOnEvent(TEventHandler handler) { OnEvent = std::move(handler); }
    void Start();
    void ComputeNext();
    void Fire();
    void Deactivate() { Active = false; }

    TCronSchedulePlan Plan;
    std::string PlanText;
    std::string Name;
    TEventHandler OnEvent;
    bool Active = false;
    TDateTime NextRun = 0;
    TDateTime StartTime = 0;
    TDateTime EndTime = 0;
    int64_t RunCount = 0;
    TDateTime LastRun = 0;

private:
    // The next run after from (or the event goes inactive when there is none).
    void ComputeNextFrom(TDateTime from);

    // The latest universal time this event has read; a reading earlier than
    // it means the clock was set back.
    TDateTime utcSeen_ = 0;
};

class TCronScheduler {
public:
    TCronSchedulerEvent& AddEvent(const std::string& name);
    // Adds the event, then sets plan and handler (a bad plan raises; the event stays, inactive).
    TCronSchedulerEvent& AddEvent(const std::string& name, const std::string& planText,
                                  TCronSchedulerEvent::TEventHandler handler);
    void Tick();
    int32_t Count() const { return int32_t(events_.size()); }
    TCronSchedulerEvent& Event(int32_t index) { return *events_[size_t(index)]; }
    int32_t IndexOf(const TCronSchedulerEvent* event) const;
    bool Delete(int32_t index);
    bool Remove(const TCronSchedulerEvent* event);
    void Clear() { events_.clear(); }

private:
    std::vector<std::unique_ptr<TCronSchedulerEvent>> events_;
};

}  // namespace vorlak
