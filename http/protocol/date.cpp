#include "http/protocol/date.h"

#include <cstdint>
#include <ctime>

namespace http {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

void twoDigits(char* at, std::int64_t value) {
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void formatImfDate(std::time_t when, char (&out)[kImfDateSize]) {
    static constexpr char kDays[] = "SunMonTueWedThuFriSat";
    static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";

    // Civil date from a day count, by 400-year eras of 146,097 days that start on 1 March, so
    // the leap day falls at the end of the era's year; no time-zone state is involved.
    const std::int64_t seconds = when;
    std::int64_t days = seconds / kSecondsPerDay;
    std::int64_t secondOfDay = seconds % kSecondsPerDay;
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        --days;
    }
    const std::int64_t weekday = (days % 7 + 11) % 7;  // 1970-01-01 was a Thursday
    const std::int64_t z = days + 719'468;             // days since 0000-03-01
    const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
    const std::int64_t dayOfEra = z - era * 146'097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1'460 + dayOfEra / 36'524 - dayOfEra / 146'096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const std::int64_t day = dayOfYear - (153 * monthFromMarch + 2) / 5 + 1;
    const std::int64_t month = monthFromMarch < 10 ? monthFromMarch + 2 : monthFromMarch - 10;
    std::int64_t year = yearOfEra + era * 400 + (month < 2 ? 1 : 0);
    // Outside the years 0 to 9999 only the digits go wrong, never the memory.
    year = (year % 10'000 + 10'000) % 10'000;

    char* p = out;
    p[0] = kDays[weekday * 3];
    p[1] = kDays[weekday * 3 + 1];
    p[2] = kDays[weekday * 3 + 2];
    p[3] = ',';
    p[4] = ' ';
    twoDigits(p + 5, day);
    p[7] = ' ';
    p[8] = kMonths[month * 3];
    p[9] = kMonths[month * 3 + 1];
    p[10] = kMonths[month * 3 + 2];
    p[11] = ' ';
    twoDigits(p + 12, year / 100);
    twoDigits(p + 14, year % 100);
    p[16] = ' ';
    twoDigits(p + 17, secondOfDay / 3'600);
    p[19] = ':';
    twoDigits(p + 20, secondOfDay / 60 % 60);
    p[22] = ':';
    twoDigits(p + 23, secondOfDay % 60);
    p[25] = ' ';
    p[26] = 'G';
    p[27] = 'M';
    p[28] = 'T';
}

}  // namespace http
