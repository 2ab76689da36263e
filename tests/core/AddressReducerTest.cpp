// The core's stand-in for the address reducer answers as the real one does, and the
// collections tests run with the real one.
#include <gtest/gtest.h>

#include <string>

#include "support/TestEnv.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "dns/modDNSHelpers.h"

TEST(AddressReducer, StandInAnswersAsTheRealOne) {
  const char* texts[] = {
      "Ann <a@x.com>, Bob <b@y.com>",
      "Ann Example <Ann@Example.com>",
      "plain@example.org",
      "<only@bracketed.net>",
      "\"Doe, Dan\" <dan@example.net>",
      "no address here",
      "a@toolongsuffix.museum",
      "",
  };
  // Before anything is installed the core answers with its stand-in.
  for (const char* t : texts) EXPECT_EQ(services::OnlyEmailAddress(t), modDNSHelpers::OnlyEmailAddress(t)) << t;
}

TEST(AddressReducer, FriendOfAListIsItsFirstAddress) {
  TestEnv env;
  services::InstallOnlyEmailAddress(modDNSHelpers::OnlyEmailAddress);
  EXPECT_TRUE(modDatabase::AddFriend("Ann <a@x.com>, Bob <b@y.com>"));
  auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT emailaddress FROM Friends");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("emailaddress").StringValue(), "a@x.com");
}
