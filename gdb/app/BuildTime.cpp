/*
 * Turns compiler-style date and time strings into a local time_t through mktime.
 */
#include "vuk/gdb/app/BuildTime.h"

#include <cstdio>
#include <cstring>

std::time_t buildStampTime(const char* date, const char* time) {
    static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    char monthName[8] = {0};
    int day = 0;
    int year = 0;
    std::sscanf(date, "%7s %d %d", monthName, &day, &year);
    const char* found = std::strstr(kMonths, monthName);
    // Each month name takes three characters, so a name found at offset 6 gives 6 / 3 = 2, March
    // in tm_mon's count from 0.
    int month = found && monthName[0] ? static_cast<int>(found - kMonths) / 3 : 0;

    int hour = 0;
    int minute = 0;
    int second = 0;
    // Each %*c skips one separator between the fields.
    std::sscanf(time, "%2d %*c %2d %*c %2d", &hour, &minute, &second);

    std::tm stamp = {};
    stamp.tm_year = year - 1900;
    stamp.tm_mon = month;
    stamp.tm_mday = day;
    stamp.tm_hour = hour;
    stamp.tm_min = minute;
    stamp.tm_sec = second;
    // -1 lets mktime decide whether daylight saving applies.
    stamp.tm_isdst = -1;
    return std::mktime(&stamp);
}
