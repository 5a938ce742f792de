/*
 * Converts between SYSTEMTIME and the fixed-length HTTP date text. Both directions share the two
 * name tables, and months are shifted by one because SYSTEMTIME counts them from 1. Parsing reads
 * every field first and then checks all the ranges together.
 */
#include "http_date.h"

#include <cstdio>
#include <cstring>

namespace zavoupd {
namespace {

const char* const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int nameIndex(const char* text, const char* const* names, int count) {
    for (int i = 0; i < count; ++i) {
        if (strncmp(text, names[i], 3) == 0) return i;
    }
    return -1;
}

// The decimal value of `digits` characters at `text`, or -1 when one is not a digit.
int number(const char* text, int digits) {
    int v = 0;
    for (int i = 0; i < digits; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        v = v * 10 + (text[i] - '0');
    }
    return v;
}

}  // namespace

std::string formatHttpDate(const SYSTEMTIME& t) {
    char text[64];
    // The modulo and the month check keep the table lookups in bounds: a zeroed SYSTEMTIME prints
    // "Sun" and "Jan".
    snprintf(text, sizeof text, "%s, %02u %s %04u %02u:%02u:%02u GMT", kDays[t.wDayOfWeek % 7], unsigned(t.wDay),
             kMonths[(t.wMonth >= 1 && t.wMonth <= 12) ? t.wMonth - 1 : 0], unsigned(t.wYear), unsigned(t.wHour),
             unsigned(t.wMinute), unsigned(t.wSecond));
    return text;
}

bool parseHttpDate(const char* text, SYSTEMTIME* out) {
    // The full form has 29 characters and the last one read is at offset 24, so this covers every
    // fixed position below.
    if (!text || strlen(text) <= 28) return false;
    SYSTEMTIME t = {};
    const int day = nameIndex(text, kDays, 7);
    const int mday = number(text + 5, 2);
    const int month = nameIndex(text + 8, kMonths, 12);
    const int year = number(text + 12, 4);
    const int hour = number(text + 17, 2);
    const int minute = number(text + 20, 2);
    const int second = number(text + 23, 2);
    // A field that is not a number arrives as -1 and fails its lower bound; *out is then left
    // untouched.
    if (day < 0 || mday < 1 || mday > 31 || month < 0 || year < 1601 || year > 30827 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    t.wDayOfWeek = WORD(day);
    t.wDay = WORD(mday);
    t.wMonth = WORD(month + 1);
    t.wYear = WORD(year);
    t.wHour = WORD(hour);
    t.wMinute = WORD(minute);
    t.wSecond = WORD(second);
    if (out) *out = t;
    return true;
}

}  // namespace zavoupd
