// The copies a rated message leaves, per message, as the General pane's three switches and its
// verdict decide them: each switch alone on (and none), read from a save as the relays read it,
// against each verdict the rating gives (HAM, SPAM, IGNORE, and the error lines of a rating that
// failed). A training copy of every message, a reporting copy of a spam, a forwarding copy and the
// message-store hand-over of a ham; none of them holds a rating field.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "support/TestEnv.h"

namespace {

namespace general = modGeneralSettings;

struct Copies {
  int training = 0;
  int reporting = 0;
  int forwarding = 0;
  int handedOver = 0;
  bool operator==(const Copies&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Copies& c) {
  return out << "training " << c.training << ", reporting " << c.reporting << ", forwarding " << c.forwarding
             << ", handed over " << c.handedOver;
}

// Rows of a collection that hold the message (by its Message-ID), and that hold a rating field.
int Rows(const char* table, const std::string& id, int* rated) {
  int rows = 0;
  modDatabase::OpenBriskoDatabase()->ForEach(
      std::string("SELECT CAST(messagecontent AS TEXT) FROM ") + table, {},
      [&](const std::vector<platform::DbValue>& row) {
        const std::string content = row[0].StringValue();
        if (content.find("Message-ID: <" + id + ">") == std::string::npos) return;
        ++rows;
        if (modRatingLines::HasRatingLines(content)) ++*rated;
      });
  return rows;
}

std::string Rating(const char* verdict) {
  return modRatingHelper::FormatHeaderFixedLength(std::string("X-BRISKO-RATING: ") + verdict) +
         modRatingHelper::FormatHeaderFixedLength("X-BRISKO-REASON: a reason");
}

TEST(Copies, EachSwitchAloneMakesItsOwnCopyOfItsVerdictsOnly) {
  TestEnv env;
  modDatabase::OpenPreferencesDatabase();
  std::atomic<int> handedOver{0};
  std::string handedOverText;
  modRatingLines::InstallMessageStoreHandOver([&](std::string_view raw) {
    ++handedOver;
    handedOverText = std::string(raw);
    return true;
  });

  const struct {
    const char* name;
    bool training, reporting, forwarding;
  } switches[] = {
      {"no switch", false, false, false},
      {"training alone", true, false, false},
      {"reporting alone", false, true, false},
      {"forwarding alone", false, false, true},
  };
  // What the rating gives; "" stands for a rating that failed, whose error lines the step puts in.
  const struct {
    const char* name;
    std::string rating;
    bool spam, ham;
  } verdicts[] = {
      {"HAM", Rating("HAM"), false, true},
      {"SPAM", Rating("SPAM"), true, false},
      {"IGNORE", Rating("IGNORE"), false, false},
      {"error", "", false, false},
  };

  int number = 0;
  for (const auto& s : switches) {
    general::Values saved;
    saved.SetOn(general::kTraining, s.training);
    saved.SetOn(general::kAbuseCollecting, s.reporting);
    saved.SetOn(general::kForwardEmail, s.forwarding);
    ASSERT_TRUE(general::Save(saved));
    const auto read = modRatingLines::CollectSwitches::Of(*general::Current());
    for (const auto& v : verdicts) {
      SCOPED_TRACE(std::string(s.name) + ", " + v.name);
      const std::string id = std::to_string(++number) + "@copies.test";
      // A sender's forged rating line stands in the message; no copy keeps it.
      const std::string message = "From: ann@sender.test\r\nTo: bob@copies.test\r\nX-Brisko-Rating: HAM\r\nSubject: " +
                                  std::to_string(number) + "\r\nMessage-ID: <" + id + ">\r\n\r\nbody\r\n";
      modRatingLines::ReplaceRating([&](std::string_view) { return v.rating; });
      const int handedBefore = handedOver;
      handedOverText.clear();
      const std::string rating = modRatingLines::RateAndCollect(message, read);
      EXPECT_EQ(rating, v.rating.empty() ? modRatingLines::ErrorRating() : v.rating);

      int rated = 0;
      const Copies made{Rows("TrainingMessages", id, &rated), Rows("ReportingMessages", id, &rated),
                        Rows("ForwardQueue", id, &rated), handedOver - handedBefore};
      const Copies expected{s.training ? 1 : 0, s.reporting && v.spam ? 1 : 0, s.forwarding && v.ham ? 1 : 0,
                            v.ham ? 1 : 0};
      EXPECT_EQ(made, expected);
      EXPECT_EQ(rated, 0) << "a copy holds a rating field";
      EXPECT_FALSE(modRatingLines::HasRatingLines(handedOverText)) << handedOverText;
    }
  }
  modRatingLines::ReplaceRating({});
  modRatingLines::InstallMessageStoreHandOver({});
}

}  // namespace
