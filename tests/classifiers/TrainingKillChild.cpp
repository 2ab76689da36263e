// Trains messages one after another until it is killed, as the scripting commands do
// (every even round) and as the settings window does with a collected message (every odd
// round). The folders come from the environment of the test that starts it. Prints "ready"
// before the first round and the number of each round done.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "classifiers/CorvianFixtures.h"
#include "classifiers/modCorvianLists.h"
#include "core/modDatabase.h"

int main() {
  clsSpellChecker::Reload();
  clsObfuscationChecker::Reload();
  const std::string tag = std::to_string(::getpid());
  std::printf("ready\n");
  std::fflush(stdout);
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
