/*
 * Converts between calendar dates and day-count doubles with integer civil-calendar arithmetic,
 * and between those doubles and local time_t values through the C library's local-time functions.
 */
#include "Foundation/DateTime.h"

#include <sys/time.h>

#include <cmath>

namespace vorlak {

namespace {
// Days from 1899-12-30 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March so the leap day falls at the end, and 400-year eras of 146097
    // days reduce the rest to division. Example: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306,
    // doe 135080, and 4*146097+135080-719468 = 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = unsigned(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;  // days since 1970-01-01
}
const int64_t kEpochOffset = 25569;  // 1970-01-01 as days since 1899-12-30

void CivilFromDays(int64_t z, int& y, int& m, int& d) {
    // This is the inverse of DaysFromCivil: z is days since 1970-01-01, moved onto the same
    // March-based era count.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t yy = int64_t(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y = int(yy + (m <= 2));
}
}  // namespace

TDateTime EncodeDate(int year, int month, int day) {
    return double(DaysFromCivil(year, unsigned(month), unsigned(day)) + kEpochOffset);
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec) {
    // Example: 1899-12-29 at 12:00 has days -1 and a fraction of 0.5, giving -1.5.
    double frac = (hour * 3600000.0 + minute * 60000.0 + second * 1000.0 + msec) / 86400000.0;
    double days = EncodeDate(year, month, day);
    // Before the epoch the fraction counts away from zero (the time of day is |fraction|).
    return days >= 0 ? days + frac : days - frac;
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec) {
    double whole = std::trunc(dt);
    double frac = std::fabs(dt - whole);
    int64_t ms = int64_t(std::llround(frac * 86400000.0));
    // Rounding to milliseconds can reach a full day, and the carry moves the whole part one day
    // further from zero. Example: a fraction of 0.99999999999 rounds to 86400000 ms and becomes
    // 00:00:00.000 of the next day.
    if (ms >= 86400000) {
        ms -= 86400000;
        whole += dt >= 0 ? 1 : -1;
    }
    CivilFromDays(int64_t(whole) - kEpochOffset, year, month, day);
    hour = int(ms / 3600000);
    minute = int(ms / 60000 % 60);
    second = int(ms / 1000 % 60);
    msec = int(ms % 1000);
}

TDateTime FromTimeT(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::time_t ToTimeT(TDateTime dt) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1, mktime decides whether daylight saving applies; milliseconds are dropped.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

TDateTime Now() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    std::time_t t = tv.tv_sec;
    std::tm tm{};
    localtime_r(&t, &tm);
    // Microseconds become milliseconds by truncation.
    return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, int(tv.tv_usec / 1000));
}

}  // namespace vorlak
