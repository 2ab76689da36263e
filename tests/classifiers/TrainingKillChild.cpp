// Trains messages until it is killed. Without arguments it trains one message after another,
// as the scripting commands do (every even round) and as the settings window does with a
// collected message (every odd round), printing the number of each round done. With "bad" it
// trains the collected messages as bad, moving them to reporting, as the settings window does
// once: the training left unfinished when there is one, else every message still collected;
// it prints "piece" after each stored piece and "done" at its end. The folders come from the
// environment of the test that starts it. Prints "ready" first.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "classifiers/CorvianFixtures.h"
#include "classifiers/modCorvianLists.h"
#include "core/modDatabase.h"

namespace {

void Say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

int TrainCollectedAsBad() {
  using modDatabase::TrainingStatus;
  std::vector<int64_t> keys = modCorvianLists::LeftToTrain(TrainingStatus::kBad);
  if (keys.empty()) {
    modDatabase::OpenBriskoDatabase()->ForEach(
        "SELECT messagenumber FROM TrainingMessages WHERE status = 0 ORDER BY messagenumber", {},
        [&](const std::vector<platform::DbValue>& row) { keys.push_back(row[0].IntegerValue()); });
  }
  const auto result = modCorvianLists::TrainMessages(keys, TrainingStatus::kBad, false, true, {},
                                                     [](const std::vector<int64_t>&) { Say("piece"); });
  Say("done");
  return result.ok && result.left == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  clsSpellChecker::Reload();
  clsObfuscationChecker::Reload();
  Say("ready");
  if (argc > 1 && std::string(argv[1]) == "bad") return TrainCollectedAsBad();
  const std::string tag = std::to_string(::getpid());
  for (int round = 0;; ++round) {
    const std::string message =
        fixtures::Message("Ann <ann@example.com>", "round " + tag + " " + std::to_string(round), "meeting agenda");
    if (round % 2 == 0) {
      modCorvianLists::TrainOne(message, modDatabase::TrainingStatus::kGood, false);
    } else {
      modDatabase::SaveTrainingMessage(message, modDatabase::TrainingStatus::kCollected);
      auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT max(messagenumber) FROM TrainingMessages");
      modCorvianLists::TrainMessages({rs ? rs->IdxField(1).IntegerValue() : 0}, modDatabase::TrainingStatus::kGood,
                                     false, false);
    }
    std::printf("%d\n", round);
    std::fflush(stdout);
  }
}
