/*
 * Turns mail date texts into Date values and compares two of them. A Date is one count of seconds
 * from the start of year 1: FromFields clamps the fields and builds the count through
 * DaysFromCivil, and the getters take it apart again, the date part through CivilFromDays.
 * Translate tries two text layouts, turns the zone of the first into an hour shift for FromFields,
 * and falls back to the current local time. IsInFuture translates both texts and weighs the gap
 * between them.
 */
#include "parsing/modUTCDate.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>

#include "platform/Regex.h"
#include "platform/Text.h"
#include "platform/Ticks.h"

namespace modUTCDate {
namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  // The year starts in March here, so the leap day is its last day and shifts no month after it:
  // 29 February 2000 counts in year 1999.
  y -= m <= 2;
  // Eras are 400 years of 146097 days; the 399 makes the division round down for negative years.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March year, 0 for 1 March: for 1 April the month term is (153 * 1 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t y, m, d;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // The correction terms take out leap days before dividing by 365: the last day of an era,
  // 146096, gives (146096 - 100 + 4 - 1) / 365 = 399, not 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp + (mp < 10 ? 3 : -9);
  return {y + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table; FromFields clamps it first.
int64_t DaysInMonth(int64_t y, int64_t m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

const int64_t kFirstDay = DaysFromCivil(1, 1, 1);
const int64_t kLastSecond = (DaysFromCivil(9999, 12, 31) - kFirstDay) * 86400 + 86399;

struct Zone {
  const char* name;
  const char* offset;
};

// Looked up in this order; the first equal name counts.
constexpr std::array<Zone, 54> kZones = {{
    {"PST", "-0800"},  {"PDT", "-0700"},  {"MST", "-0700"},  {"MDT", "-0600"},  {"CST", "-0600"},
    {"CDT", "-0500"},  {"EST", "-0500"},  {"EDT", "-0400"},  {"ACDT", "+1030"}, {"ACST", "+0930"},
    {"ADT", "-0300"},  {"AEDT", "+1100"}, {"AEST", "+1000"}, {"AKDT", "-0800"}, {"AKST", "-0900"},
    {"AST", "-0400"},  {"AWDT", "+0900"}, {"AWST", "+0800"}, {"BST", "+0100"},  {"CEDT", "+0200"},
    {"CEST", "+0200"}, {"CET", "+0100"},  {"CXT", "+0700"},  {"EEDT", "+0300"}, {"EEST", "+0300"},
    {"EET", "+0200"},  {"GMT", "-0000"},  {"HAA", "-0300"},  {"HAC", "-0500"},  {"HADT", "-0900"},
    {"HAE", "-0400"},  {"HAP", "-0700"},  {"HAR", "-0600"},  {"HAST", "-1000"}, {"HAT", "-0230"},
    {"HAY", "-0800"},  {"HNA", "-0400"},  {"HNC", "-0600"},  {"HNE", "-0500"},  {"HNP", "-0800"},
    {"HNR", "-0700"},  {"HNT", "-0330"},  {"HNY", "-0900"},  {"IST", "+0100"},  {"MESZ", "+0200"},
    {"MEZ", "+0100"},  {"NDT", "-0230"},  {"NFT", "+1130"},  {"NST", "-0330"},  {"UTC", "-0000"},
    {"WEDT", "+0100"}, {"WEST", "+0100"}, {"WET", "+0000"},  {"WST", "+0800"},
}};

int64_t Number(const std::string& digits) { return text::IntVal(digits); }

}  // namespace

Date Date::Now() {
  const std::tm local = platform::LocalNow();
  return FromFields(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec);
}

Date Date::FromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                      int64_t hourShift) {
  // The order matters: the day's limit needs a year and month already in range. 31 February 2023
  // becomes the 28th.
  year = std::clamp<int64_t>(year, 1, 9999);
  month = std::clamp<int64_t>(month, 1, 12);
  day = std::clamp<int64_t>(day, 1, DaysInMonth(year, month));
  // The shift is added after the clamp, so the hour may leave 0 to 23 and carry into the day:
  // 23:00 with shift 5 becomes 04:00 the next day.
  hour = std::clamp<int64_t>(hour, 0, 23) + std::clamp<int64_t>(hourShift, -1000000, 1000000);
  minute = std::clamp<int64_t>(minute, 0, 59);
  second = std::clamp<int64_t>(second, 0, 59);
  int64_t total = (DaysFromCivil(year, month, day) - kFirstDay) * 86400 + hour * 3600 + minute * 60 + second;
  Date d;
  d.m_seconds = std::clamp<int64_t>(total, 0, kLastSecond);
  return d;
}

int Date::Year() const { return static_cast<int>(CivilFromDays(m_seconds / 86400 + kFirstDay).y); }
int Date::Month() const { return static_cast<int>(CivilFromDays(m_seconds / 86400 + kFirstDay).m); }
int Date::Day() const { return static_cast<int>(CivilFromDays(m_seconds / 86400 + kFirstDay).d); }
int Date::Hour() const { return static_cast<int>(m_seconds % 86400 / 3600); }
int Date::Minute() const { return static_cast<int>(m_seconds % 3600 / 60); }
int Date::Second() const { return static_cast<int>(m_seconds % 60); }

Date Translate(std::string_view dateText) {
  Date now = Date::Now();
  std::string textValue = text::Trim(dateText);

  // "Tue, 05 Mar 2024 10:15:00 +0200" gives shift -2 and so 08:15. Both layouts need white space
  // after the seconds.
  static const platform::Regex withWeekday(
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat),\\s+(\\d+)\\s+(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\\s+(\\d+)\\s+"
      "(\\d+)\\:(\\d+)\\:(\\d+)\\s+(.*)");
  if (auto m = withWeekday.Search(textValue)) {
    return Date::FromFields(Number(m->groups[4]), GetMonth(m->groups[3]), Number(m->groups[2]),
                            Number(m->groups[5]), Number(m->groups[6]), Number(m->groups[7]),
                            ConvertTimeZoneToInteger(m->groups[8]));
  }

  static const platform::Regex withoutWeekday("(\\d+)\\s+(.*)\\s+(\\d+)\\s+(\\d+)\\:(\\d+)\\:(\\d+)\\s+(.*)");
  if (auto m = withoutWeekday.Search(textValue)) {
    // The zone of this layout is not applied. A month word that is not known keeps the
    // month of the current date.
    int32_t month = GetMonth(m->groups[2]);
    if (month < 1) month = now.Month();
    return Date::FromFields(Number(m->groups[3]), month, Number(m->groups[1]), Number(m->groups[4]),
                            Number(m->groups[5]), Number(m->groups[6]));
  }
  return now;
}

// Gives the hours to add to a local time to reach UTC, hence the reversed sign: "+0200" gives -2,
// "EST" gives 5. An unknown or empty name keeps "-0000" and gives 0.
int32_t ConvertTimeZoneToInteger(std::string_view zone) {
  std::string z = text::Trim(zone);
  std::string offset = "-0000";
  if (!z.empty() && (z[0] == '+' || z[0] == '-')) {
    // Drops a trailing remark: "+0200 (CEST)" becomes "+0200".
    offset = z.substr(0, z.find(' '));
  } else {
    for (const auto& entry : kZones) {
      if (text::Equal(z, entry.name)) {
        offset = entry.offset;
        break;
      }
    }
  }
  int64_t hours = text::IntVal(text::Mid(offset, 2, 2));
  int64_t minutes = text::IntVal(text::Mid(offset, 4, 2));
  // Whole-number division: 30 minutes become 0, so "+0930" gives -9.
  if (minutes != 0) minutes /= 60;
  int64_t value = hours + minutes;
  return static_cast<int32_t>(offset[0] == '+' ? -value : value);
}

int32_t GetMonth(std::string_view month) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (text::Equal(month, kMonths[i])) return i + 1;
  return -1;
}

int32_t GetDifferenceInSeconds(const Date& a, const Date& b) {
  // Dates more than about 68 years apart saturate instead of wrapping.
  int64_t diff = std::llabs(a.TotalSeconds() - b.TotalSeconds());
  return static_cast<int32_t>(std::min<int64_t>(diff, INT32_MAX));
}

// True when the first date is not later than the second, or later by less than 30 minutes: 1799
// seconds give 29 and true, 1800 give 30 and false.
bool IsInFuture(std::string_view dateText1, std::string_view dateText2) {
  Date d1 = Translate(dateText1);
  Date d2 = Translate(dateText2);
  if (d1 <= d2) return true;
  int32_t minutes = GetDifferenceInSeconds(d1, d2) / 60;
  return minutes < 30;
}

}  // namespace modUTCDate
