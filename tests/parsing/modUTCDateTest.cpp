/*
 * Checks how mail date headers become UTC dates and how two dates are compared. Translate reads
 * the text, applies the zone as a correction in whole hours and keeps the result inside the
 * calendar; text it cannot read gives the current time. ConvertTimeZoneToInteger and GetMonth are
 * also tested alone, and the comparison tests build their dates mostly from header text.
 */
#include "parsing/modUTCDate.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

using modUTCDate::Date;

namespace {

struct Expected {
  int y, mo, d, h, mi, s;
};

void ExpectDate(const Date& date, Expected e) {
  EXPECT_EQ(date.Year(), e.y);
  EXPECT_EQ(date.Month(), e.mo);
  EXPECT_EQ(date.Day(), e.d);
  EXPECT_EQ(date.Hour(), e.h);
  EXPECT_EQ(date.Minute(), e.mi);
  EXPECT_EQ(date.Second(), e.s);
}

// Allows two seconds because the clock moves on between the translation and this call. The
// difference has no sign, so a date slightly on either side passes.
bool IsNow(const Date& date) {
  return modUTCDate::GetDifferenceInSeconds(date, Date::Now()) <= 2;
}

}  // namespace

TEST(MailDates, TranslateLayoutsAndZones) {
  struct Case {
    const char* text;
    Expected date;
  };
  // The correction has the opposite sign of the zone: 10:00 at +0200 becomes 08:00, and 23:15:10
  // at -0300 passes midnight into the new year. Minutes of the zone are dropped, so +0530 takes
  // off five hours. A zone name followed by a comment counts as no correction, unlike a numeric
  // zone. A two-digit year is taken as written, so 07 is the year 7.
  const Case cases[] = {
      {"Mon, 1 Jan 2007 10:00:00 +0200 (CEST)", {2007, 1, 1, 8, 0, 0}},
      {"Mon, 1 Jan 2007 00:30:00 +0200", {2006, 12, 31, 22, 30, 0}},
      {"Sun, 31 Dec 2006 23:15:10 -0300", {2007, 1, 1, 2, 15, 10}},
      {"Mon, 1 Jan 2007 10:00:00 EST", {2007, 1, 1, 15, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 est", {2007, 1, 1, 15, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 GMT", {2007, 1, 1, 10, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 UTC", {2007, 1, 1, 10, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 -0000", {2007, 1, 1, 10, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 +0000", {2007, 1, 1, 10, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 Z", {2007, 1, 1, 10, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 UT", {2007, 1, 1, 10, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 (EST)", {2007, 1, 1, 10, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 EST (Eastern)", {2007, 1, 1, 10, 0, 0}},
      {"Mon, 1 Jan 2007 10:00:00 +0530", {2007, 1, 1, 5, 0, 0}},
      {"  received at Fri, 29 Feb 2008 01:02:03 +0100  ", {2008, 2, 29, 0, 2, 3}},
      {"1 Jan 2007 10:00:00 +0200", {2007, 1, 1, 10, 0, 0}},  // second layout: zone not applied
      {"Mon, 1 Jan 07 10:00:00 +0000", {7, 1, 1, 10, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ExpectDate(modUTCDate::Translate(c.text), c.date);
  }
  // +1130 corrects by -11 hours: into the day before.
  ExpectDate(modUTCDate::Translate("Mon, 1 Jan 2007 10:00:00 NFT"), {2006, 12, 31, 23, 0, 0});

  EXPECT_TRUE(IsNow(modUTCDate::Translate("Mon, 1 Jan 2007 10:00:00")));  // no zone: no layout
  EXPECT_TRUE(IsNow(modUTCDate::Translate("")));
  EXPECT_TRUE(IsNow(modUTCDate::Translate("yesterday")));
}

// Whatever the header says, the date stays a valid calendar date.
TEST(MailDates, OutOfRangeFieldsStayInsideTheCalendar) {
  // A day past the end of the month becomes its last day, and day 0 becomes the first.
  ExpectDate(modUTCDate::Translate("Wed, 31 Feb 2007 10:00:00 +0000"), {2007, 2, 28, 10, 0, 0});
  ExpectDate(modUTCDate::Translate("Wed, 0 Feb 2007 10:00:00 +0000"), {2007, 2, 1, 10, 0, 0});
  ExpectDate(modUTCDate::Translate("Mon, 99 Jan 99999999999999999999999 99:99:99 +9999"),
             {9999, 1, 27, 19, 59, 59});  // 31 Jan 23:59:59 corrected by -100 hours
  // Year 0 is raised to 1, and the correction of -2 hours would leave the calendar, so the date
  // stops at its first second. The next case stops at the last second in the same way.
  ExpectDate(modUTCDate::Translate("Mon, 1 Jan 0 00:00:00 +0200"), {1, 1, 1, 0, 0, 0});
  ExpectDate(modUTCDate::Translate("Fri, 31 Dec 9999 23:00:00 -0500"), {9999, 12, 31, 23, 59, 59});
  ExpectDate(modUTCDate::Translate("Sat, 29 Feb 2003 12:00:00 +0000"), {2003, 2, 28, 12, 0, 0});

  // An unknown month word in the second layout keeps the current month.
  Date d = modUTCDate::Translate("1 Foo 2007 10:00:00 +0000");
  EXPECT_EQ(d.Month(), Date::Now().Month());
  EXPECT_EQ(d.Year(), 2007);
}

TEST(MailDates, ZoneCorrectionAndMonthNames) {
  struct Case {
    const char* zone;
    int32_t hours;
  };
  // Expected values are the hours to add to reach UTC, hence -11 for +1130. Minutes count once
  // they fill an hour: -0560 gives 6, while -0330 gives 3. Text that is neither a number nor a
  // known zone name gives 0.
  const Case zones[] = {{"+1130", -11}, {"-0330", 3},    {"", 0},     {"+1030", -10}, {"+0200 (CEST)", -2},
                        {"PST", 8},     {"wst", -8},     {"HNT", 3},  {"GMT", 0},     {"EST (Eastern)", 0},
                        {"-0560", 6},   {"+ab", 0},      {"  EDT ", 4}, {"-12", 12}};
  for (const auto& z : zones) EXPECT_EQ(modUTCDate::ConvertTimeZoneToInteger(z.zone), z.hours) << z.zone;

  // Months count from 1, and the name must be exactly three letters in any case; anything else
  // gives -1.
  EXPECT_EQ(modUTCDate::GetMonth("JAN"), 1);
  EXPECT_EQ(modUTCDate::GetMonth("dec"), 12);
  EXPECT_EQ(modUTCDate::GetMonth("January"), -1);
  EXPECT_EQ(modUTCDate::GetMonth(""), -1);
}

// Despite its name, the method returns true when the first date is less than thirty minutes ahead
// of the second, or earlier. At 10:29:59 the lead is 1799 seconds and passes; at 10:30:00 it is
// 1800 and fails.
TEST(MailDates, IsInFutureAllowsThirtyMinutes) {
  EXPECT_TRUE(modUTCDate::IsInFuture("", ""));
  const char* base = "Mon, 1 Jan 2007 10:00:00 +0000";
  EXPECT_TRUE(modUTCDate::IsInFuture(base, base));
  EXPECT_TRUE(modUTCDate::IsInFuture("Sun, 31 Dec 2006 10:00:00 +0000", base));
  EXPECT_TRUE(modUTCDate::IsInFuture("Mon, 1 Jan 2007 10:29:59 +0000", base));
  EXPECT_FALSE(modUTCDate::IsInFuture("Mon, 1 Jan 2007 10:30:00 +0000", base));
  // Same instant written in two zones.
  EXPECT_TRUE(modUTCDate::IsInFuture("Mon, 1 Jan 2007 12:00:00 +0200", base));
  // The second date is 10:00 UTC, so the first is two hours ahead although both show 12:00.
  EXPECT_FALSE(modUTCDate::IsInFuture("Mon, 1 Jan 2007 12:00:00 +0000", "Mon, 1 Jan 2007 12:00:00 +0200"));
}

TEST(MailDates, DifferenceSaturatesForDatesFarApart) {
  Date early = modUTCDate::Translate("Mon, 1 Jan 07 10:00:00 +0000");
  Date late = modUTCDate::Translate("Mon, 1 Jan 2007 10:00:00 +0000");
  // The years 7 and 2007 lie some 63 billion seconds apart, far more than 32 bits hold. The result
  // stops at INT32_MAX in both orders instead of wrapping to a small or negative number.
  EXPECT_EQ(modUTCDate::GetDifferenceInSeconds(early, late), INT32_MAX);
  EXPECT_EQ(modUTCDate::GetDifferenceInSeconds(late, early), INT32_MAX);
  EXPECT_FALSE(modUTCDate::IsInFuture("Mon, 1 Jan 2007 10:00:00 +0000", "Mon, 1 Jan 07 10:00:00 +0000"));
  Date a = Date::FromFields(2007, 1, 1, 10, 0, 0);
  Date b = Date::FromFields(2007, 1, 1, 10, 1, 5);
  EXPECT_EQ(modUTCDate::GetDifferenceInSeconds(a, b), 65);
}
