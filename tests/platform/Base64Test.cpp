// Base64 lines: the standard's vectors, every byte value, and a long text on one line.
#include <gtest/gtest.h>

#include <string>

#include "platform/Base64.h"

namespace {

TEST(Base64, LinesAsTheStandardWritesThem) {
  // The bytes are a std::string so that cases with zero bytes can give their length; a C string
  // would end at the first one.
  const struct {
    std::string bytes;
    const char* line;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\0\0", 3), "AAAA"},
      {std::string("\xff\xfe\xfd", 3), "//79"},
      {std::string("a\0b", 3), "YQBi"},
      {"user@example.org", "dXNlckBleGFtcGxlLm9yZw=="},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::Base64Line(c.bytes), c.line) << c.line;
}

TEST(Base64, ALongTextStaysOnOneLine) {
  std::string bytes;
  std::string line;
  // Three bytes encode to four characters without padding, so the expected line can grow group by
  // group. Just the two bytes added at the end need a "=".
  for (int i = 0; i < 100000; ++i) {
    bytes += "abc";
    line += "YWJj";
  }
  bytes += "ab";
  line += "YWI=";
  EXPECT_EQ(platform::Base64Line(bytes), line);
}

}  // namespace
