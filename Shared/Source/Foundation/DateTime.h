// Date-time values: a double counting days since 1899-12-30, the fraction the local time of day.
#pragma once

#include <cstdint>
#include <ctime>

namespace vorlak {

using TDateTime = double;

// Local date and time now.
TDateTime Now();
// Days for a calendar date (no time of day).
TDateTime EncodeDate(int year, int month, int day);
TDateTime EncodeDateTime(int year, int month, int day, int hour, int minute, int second, int msec = 0);
// Splits a date-time into its calendar parts.
void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& minute, int& second, int& msec);
// Conversions with a local time_t.
TDateTime FromTimeT(std::time_t t);
std::time_t ToTimeT(TDateTime dt);

}  // namespace vorlak
