// The linear address search against the expression it stands for: the same matches, groups
// and ends on a table of address headers and on many random ones.
#include "parsing/modAddressList.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/Regex.h"

namespace {

// One match in a form both searches reduce to, so whole lists compare with one ==. Offsets count
// bytes from the start of the value, not from where the search resumed.
struct Found {
  size_t start;
  bool hasName;
  std::string name;
  std::string address;
  size_t end;
  bool operator==(const Found&) const = default;
};

// GoogleTest prints a Found through this when a comparison fails, instead of its raw bytes.
std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << "{" << f.start << ", " << f.hasName << ", '" << f.name << "', '" << f.address << "', " << f.end << "}";
}

std::vector<Found> ByExpression(const std::string& value) {
  static const platform::Regex pattern(R"(([\w\s\,\'\"\-]*\s+)?(\S+@\S+\.\S+))");
  std::vector<Found> out;
  size_t pos = 0;
  while (auto m = pattern.Search(value, pos)) {
    const bool hasName = m->SubExpressionStart(1) != std::string::npos;
    out.push_back({m->SubExpressionStart(0), hasName, m->groups[1], m->groups[2], m->end});
    pos = m->end;
  }
  return out;
}

std::vector<Found> ByScanner(const std::string& value) {
  std::vector<Found> out;
  size_t pos = 0;
  while (auto m = modAddressList::Next(value, pos)) {
    out.push_back({m->start, m->hasName, std::string(m->name), std::string(m->address), m->end});
    pos = m->end;
  }
  return out;
}

}  // namespace

TEST(AddressList, SameMatchesAsTheExpressionOnAddressHeaders) {
  const std::vector<std::string> values = {
      "",
      "bob@example.net",
      "Bob Smith <bob@example.net>",
      "\"Smith, Bob\" <bob@example.net>, carol@example.net",
      "a@x.com,b@y.com",
      "Ann <a@x.com>, Bob <b@y.com>",
      "<a@x.com>,<b@y.com>",
      "J. Smith <js@example.org>",
      "Bob (work) <b@example.org>",
      "Ann<a@x.com>",
      "no address here",
      "nobody@localhost",
      "x@y.z",
      "@y.zz a@.b.c a@b. a@b.c.",
      "first.last@sub.example.co.uk; second@example.org",
      "  \t  lead@blank.org  ",
      "O'Brien - Dept <ob@example.ie>",
      "many   words   before  the   <address@example.com>   and   after",
      "user@@host..com a@b@c.d.e",
      "name\r\n <folded@example.org>",
      "x y z@w.v q@r.s.t",
      "ünïcode Näme <u@example.de>",
      "undisclosed-recipients:;",
  };
  for (const auto& value : values) EXPECT_EQ(ByScanner(value), ByExpression(value)) << value;
}

TEST(AddressList, SameMatchesAsTheExpressionOnRandomText) {
  // Short texts over an alphabet that holds every class the expression tells apart.
  const std::string alphabet = "ab_9 \t,'\"-@.<>;()\xC3";
  // The fixed seed repeats the same texts on each run with the same standard library, so a failure
  // can be reproduced.
  std::mt19937 random(20261214);
  std::uniform_int_distribution<size_t> length(0, 40);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  for (int round = 0; round < 50000; ++round) {
    std::string value;
    for (size_t i = length(random); i > 0; --i) value.push_back(alphabet[pick(random)]);
    ASSERT_EQ(ByScanner(value), ByExpression(value)) << "'" << value << "'";
  }
}

TEST(AddressList, SearchStartsWhereItIsTold) {
  const std::string value = "Ann <a@x.com> Bob <b@y.com>";
  // Starts inside a name or address count too: from 6, the first "@", nothing is left before it to
  // match, so the next match starts at 13, the space before Bob. The last start, value.size(),
  // leaves no text.
  for (size_t from = 0; from <= value.size(); ++from) {
    static const platform::Regex pattern(R"(([\w\s\,\'\"\-]*\s+)?(\S+@\S+\.\S+))");
    auto expected = pattern.Search(value, from);
    auto found = modAddressList::Next(value, from);
    ASSERT_EQ(found.has_value(), expected.has_value()) << from;
    // Both agree here that there is no match, so neither result may be dereferenced.
    if (!found) continue;
    EXPECT_EQ(found->start, expected->SubExpressionStart(0)) << from;
    EXPECT_EQ(std::string(found->address), expected->groups[2]) << from;
    EXPECT_EQ(found->end, expected->end) << from;
  }
}

TEST(AddressList, LongRunsOfNamesStillFindTheAddresses) {
  // Thousands of name pieces before two addresses: the address pair is still found whole.
  std::string value;
  for (int i = 0; i < 6000; ++i) value += "word  ";
  value += "Ann <a@x.com>, bob@y.com";
  const auto found = ByScanner(value);
  ASSERT_EQ(found.size(), 2u);
  // The comma is no white space, so it stays with the address; the second search resumes at the
  // space behind it.
  EXPECT_EQ(found[0].address, "<a@x.com>,");
  EXPECT_EQ(found[0].start, 0u);
  EXPECT_EQ(found[1].address, "bob@y.com");
}
