// The relays' collecting step on a full disk: every message still gets its rating lines, and
// the debug log says once that the disk is full, not once per message or copy.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "core/App.h"
#include "core/modDatabase.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "support/FullDisk.h"
#include "support/TestEnv.h"

namespace {

std::string Message(int n) {
  return "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: note " + std::to_string(n) +
         "\r\nMessage-ID: <" + std::to_string(n) + "@example.com>\r\n\r\n" + std::string(3000, 'x') + "\r\n";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CollectOnAFullDisk, TheFailureIsLoggedOnceNotPerMessage) {
  TestEnv env;
  modDatabase::OpenPreferencesDatabase();
  modDatabase::OpenBriskoDatabase();
  App::Debug(true);
  const std::string spam = modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: SPAM") +
                           modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: Blacklist");
  const std::string ham = modRatingHelper::FormatHeaderFixedLength("X-BRISKO-RATING: HAM") +
                          modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: Friend");
  const modRatingLines::CollectSwitches all{.training = true, .reporting = true, .forwarding = true};
  {
    FullDisk full(8192);  // room for the log, none for a transaction of the data files
    for (int n = 0; n < 6; ++n) {
      const std::string& rating = n % 2 == 0 ? spam : ham;
      modRatingLines::ReplaceRating([&](std::string_view) { return rating; });
      EXPECT_EQ(modRatingLines::RateAndCollect(Message(n), all), rating);
    }
    modRatingLines::ReplaceRating({});
  }
  std::ifstream in(env.LogFile());
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(Count(log, "Warning, assertion fails - "), 1u) << log;
  EXPECT_EQ(Count(log, "database or disk is full"), 1u) << log;
}

}  // namespace
