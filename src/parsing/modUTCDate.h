#pragma once
// Mail date texts to dates corrected to UTC in whole hours, and the 30-minute comparison
// of two date texts.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace modUTCDate {

// A calendar date and time of day in the local frame, always a valid date between the
// years 1 and 9999 (values outside are clamped).
class Date {
 public:
  // The current local date and time.
  static Date Now();
  // Builds a date from fields; each field is kept inside its calendar range, the day
  // inside the month's length, and `hourShift` hours are added with carry into the
  // neighbouring days.
  static Date FromFields(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute, int64_t second,
                         int64_t hourShift = 0);

  int Year() const;
  int Month() const;
  int Day() const;
  int Hour() const;
  int Minute() const;
  int Second() const;
  // Seconds since 1 January of the year 1, 00:00:00.
  int64_t TotalSeconds() const { return m_seconds; }

  auto operator<=>(const Date&) const = default;

 private:
  int64_t m_seconds = 0;
};

Date Translate(std::string_view dateText);
int32_t ConvertTimeZoneToInteger(std::string_view zone);
int32_t GetMonth(std::string_view month);
int32_t GetDifferenceInSeconds(const Date& a, const Date& b);
bool IsInFuture(std::string_view dateText1, std::string_view dateText2);

}  // namespace modUTCDate
