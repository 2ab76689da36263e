// The Friends writer keeps the bare address of an address text.
#include <gtest/gtest.h>

#include <string>

#include "support/TestEnv.h"
#include "core/modDatabase.h"

TEST(AddressReducer, FriendOfAListIsItsFirstAddress) {
  TestEnv env;
  EXPECT_TRUE(modDatabase::AddFriend("Ann <a@x.com>, Bob <b@y.com>"));
  auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT emailaddress FROM Friends");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  EXPECT_EQ(rs->Field("emailaddress").StringValue(), "a@x.com");
}
