// Whole ratings of a generated sample (RatingSample.h): the verdicts and reasons stay those
// the rating gave before it read its settings from snapshots, and eight threads rating at
// once give every message the lines one thread gives. The process must then end cleanly
// (the sanitizer build and the benchmark script's valgrind run check the exit).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "RatingSample.h"
#include "rating/modRatingHelper.h"
#include "support/Patience.h"
#include "support/TestEnv.h"

namespace {

constexpr int kCount = 150;

// What these tests compare is what each rating decides. On a busy machine a rating, eight at
// once above all, may take longer than the program's time for one, so here it has the patience
// of a test.
class PatientRatings : public ::testing::Environment {
 public:
  void SetUp() override { modRatingHelper::SetRatingBudget(testsupport::kPatience); }
};
[[maybe_unused]] auto* const g_patience = ::testing::AddGlobalTestEnvironment(new PatientRatings);

std::string OneLine(std::string lines) {
  for (char& c : lines)
    if (c == '\r' || c == '\n' || c == '\t') c = '|';
  return lines;
}

std::map<std::string, std::string> Expected() {
  std::map<std::string, std::string> out;
  std::ifstream in(std::string(BRISKO_SOURCE_DIR) + "/tests/classifiers/fixtures/rating-sample.txt");
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) out[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return out;
}

TEST(RatingSample, VerdictsAndReasonsAsBefore) {
  TestEnv env;
  const auto lines = ratingsample::RateSample(env.Root() / "profile", kCount, 1);
  if (lines.empty()) GTEST_SKIP() << "reference files or dnsmasq missing";
  const auto expected = Expected();
  ASSERT_EQ(expected.size(), static_cast<size_t>(kCount));
  std::map<std::string, int> verdicts;
  for (const auto& [name, text] : lines) {
    EXPECT_EQ(OneLine(text), expected.at(name)) << name;
    verdicts[text.substr(0, 22)]++;
  }
  EXPECT_GE(verdicts.size(), 2u);  // the sample holds spam and ham
}

TEST(RatingSample, EightThreadsRateAsOne) {
  TestEnv env;
  const auto one = ratingsample::RateSample(env.Root() / "one", kCount, 1);
  if (one.empty()) GTEST_SKIP() << "reference files or dnsmasq missing";
  const auto eight = ratingsample::RateSample(env.Root() / "eight", kCount, 8);
  EXPECT_EQ(eight, one);
}

}  // namespace
