// The answer readers of the whois clients and the directory, the recipient rules, the
// complaint's layout and the report records.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/modDatabase.h"
#include "reporting/clsAbuse.h"
#include "reporting/clsRIR.h"
#include "reporting/modAbuseLookup.h"
#include "reporting/modSpamReporting.h"
#include "support/AbusePeers.h"
#include "support/TestEnv.h"

namespace {

using Strings = std::vector<std::string>;

// Each case asks for the block that holds 10.1.2.3. A listing is read as pairs of lines, a name
// line with the handle in parentheses and then its range line, so one extra line on top shifts
// every pair and nothing matches.
TEST(RegistryAnswers, NetBlockListing) {
  const std::string twoBlocks =
      "Big ISP (NET-10-0-0-0-1)\r\n 10.0.0.0 - 10.255.255.255\r\n"
      "Small Customer (NET-10-1-2-0-1)\r\n 10.1.2.0 - 10.1.2.255\r\n";
  struct Case {
    const char* name;
    std::string answer;
    // Two kinds of failure are kept apart: an empty string means the answer was readable but named
    // no block for the address, while nullopt means a pair was malformed and the listing cannot be
    // used.
    std::optional<std::string> handle;
  } cases[] = {
      {"no listing", "OrgName: Example\r\n", ""},
      {"the later of two blocks that hold the address", twoBlocks, "NET-10-1-2-0-1"},
      {"no block holds the address",
       "Other (NET-192-0-2-0-1)\r\n 192.0.2.0 - 192.0.2.255\r\n", ""},
      {"pairs at odd line indexes are not read", "header\r\n" + twoBlocks, ""},
      {"a name line that ends the answer", "Big ISP (NET-10-0-0-0-1)", std::nullopt},
      {"a range line without \"-\"", "Big ISP (NET-10-0-0-0-1)\r\n 10.0.0.0\r\n", std::nullopt},
      {"a range end with three parts", "Big ISP (NET-10-0-0-0-1)\r\n 10.0.0 - 10.255.255.255\r\n", std::nullopt},
      // Numbers that are no octets make the listing unreadable, whatever their size.
      {"a huge number in a range",
       "Big ISP (NET-10-0-0-0-1)\r\n 10.0.0.0 - 99999999999999999999.255.255.255\r\n", std::nullopt},
      {"a number just too large in a range",
       "Big ISP (NET-10-0-0-0-1)\r\n 10.0.0.0 - 10.256.255.255\r\n", std::nullopt},
      {"a negative number in a range", "Big ISP (NET-10-0-0-0-1)\r\n 10.0.0.-1 - 10.255.255.255\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clsRIR::GetNetBlockAnswer(c.answer, "10.1.2.3"), c.handle);
  }
}

TEST(RegistryAnswers, JapaneseContactAndAddresses) {
  // The value is the text between the contact label and the line end, with the spaces on both
  // sides trimmed.
  EXPECT_EQ(clsRIR::GetJPAnswer("a. [IP]\r\nm. [Administrative Contact]   JP00012345 \r\nn. x\r\n"), "JP00012345");
  EXPECT_EQ(clsRIR::GetJPAnswer("m. [Administrative Contact] JP1"), "");  // no line end follows
  // Here the line end is present but the label is not, which also gives an empty string, not an
  // error.
  EXPECT_EQ(clsRIR::GetJPAnswer("nothing here\n"), "");

  // Upper and lower case forms of one address count as the same, so the first two lines yield a
  // single entry.
  const std::string answer =
      "OrgAbuseEmail: Abuse@ISP.test\r\n"
      "e-mail: abuse@isp.test\r\n"
      "Changed: hostmaster@isp.test 20260101\r\n"
      "notify: <noc@isp.test>\r\n"
      "tech:\tinfo@isp.test\r\n"
      "see mailto:ops@isp.test\r\n";
  // Addresses come out in lower case, in order of appearance and without their angle brackets.
  // Those on the "Changed:", tab-separated and "mailto:" lines are not returned, and the list can
  // hold an empty entry, which callers must tolerate.
  EXPECT_EQ(clsRIR::FindEmailAddresses(answer), (Strings{"abuse@isp.test", "noc@isp.test", ""}));
}

TEST(AbuseServiceAnswers, FilterEmailAddress) {
  // The "mailto:" prefix is removed whatever its case, as are the brackets and the trailing comma,
  // and the rest is put in lower case.
  EXPECT_EQ(clsAbuse::FilterEmailAddress("MAILTO:<Abuse@Example.test>,"), "abuse@example.test");
  EXPECT_EQ(clsAbuse::FilterEmailAddress("\"noc@example.test\"\r"), "noc@example.test");
}

TEST(DirectoryAnswers, Parse) {
  struct Case {
    const char* answer;
    // The first field of an answer is the domain itself and is not a contact, so "example.test"
    // alone gives no addresses. Spaces around a field are trimmed, and a trailing comma leaves an
    // empty last entry.
    Strings addresses;
  } cases[] = {
      {"not found", {}},
      {"NOT FOUND", {}},
      {"<html>Domain Not Found here, sorry</html>", {}},
      {"", {}},
      {"example.test", {}},
      {"example.test, abuse@example.test ,noc@example.test", {"abuse@example.test", "noc@example.test"}},
      {"example.test,abuse@example.test,", {"abuse@example.test", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(modAbuseLookup::ParseDirectoryAnswer(c.answer), c.addresses);
  }
}

TEST(Recipients, DoNotSend) {
  struct Case {
    const char* address;
    bool refused;
  } cases[] = {
      {"HOSTMASTER@ARIN.NET", true},
      {"abuse@whois.ripe.net", true},
      {"abuse@lists.w3.org", true},
      {"abuse@notarin.net", true},  // containment, as the registries' texts are matched
      {"abuse@opendns.com", true},
      {"abuse@isp.test", false},
      {"no address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    // Only the refused names are looked for, in any case. Text that is no address at all passes
    // here, and it is AddAbuseAddressToString that drops it.
    EXPECT_EQ(modAbuseLookup::DoNotSend(c.address), c.refused);
  }
}

TEST(Recipients, AddAbuseAddressToString) {
  TestEnv env;
  App::Debug(true);
  struct Case {
    std::string list;
    std::string address;
    // The list comes back unchanged when the address is already in it or is dropped. Otherwise the
    // bare address, taken from inside the angle brackets if there are any and put in lower case,
    // is appended after a comma without a space.
    std::string result;
  } cases[] = {
      {"", "Abuse Desk <Abuse@ISP.test>", "abuse@isp.test"},
      {"abuse@isp.test", "noc@isp.test", "abuse@isp.test,noc@isp.test"},
      {"abuse@isp.test", "ABUSE@isp.test", "abuse@isp.test"},
      // Whole addresses are compared: a part of a listed address is a new one.
      {"netabuse@x.test", "abuse@x.test", "netabuse@x.test,abuse@x.test"},
      {"abuse@x.test.example", "abuse@x.test", "abuse@x.test.example,abuse@x.test"},
      {"abuse@isp.test", "not an address", "abuse@isp.test"},
      // Contacts that would change the envelope or the header are dropped.
      {"", "<abuse@isp.test>\r\nRCPT TO:<x@evil.test>", "abuse@isp.test"},
      {"", "<abuse@isp.test\r\nRCPT TO:x@evil.test>", ""},
      {"", "<a@isp.test\x01>", ""},
      {"", "<a@isp.test b@evil.test>", ""},
      {"", "<a b@isp.test>", ""},
      {"", "<a#isp.test>", ""},
      // Final labels of more than four letters, up to the 63 a label may have.
      {"", "support@brisko.example", "support@brisko.example"},
      {"", "Abuse <abuse@host.technology>", "abuse@host.technology"},
      {"abuse@isp.test", "abuse@isp.network", "abuse@isp.test,abuse@isp.network"},
      {"", "<a@isp." + std::string(63, 'x') + ">", "a@isp." + std::string(63, 'x')},
      {"", "<a@isp." + std::string(64, 'x') + ">", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(modAbuseLookup::AddAbuseAddressToString(c.list, c.address), c.result);
  }
  // A dropped contact leaves the list as it was, so the log is where the loss shows. The line
  // quotes the rejected text without its brackets.
  const std::string log = abusetest::ReadFile(env.LogFile());
  EXPECT_NE(log.find("Abuse contact dropped, not an address: a b@isp.test\n"), std::string::npos) << log;
}

TEST(Complaint, Layout) {
  clsAbuseQueueItem item;
  item.m_strReportedDomain = "198.51.100.99";
  // The middle address is one DoNotSend refuses, so it must be missing from the source recipients
  // and from the body.
  item.m_strAbuseList = {"abuse@isp.test", "hostmaster@arin.net", "noc@isp.test"};
  item.m_strRawMessage = "Subject: x\r\n\r\nbody\r\n";
  clsAbuseQueueItem site1, site2;
  site1.m_strReportedURL = "http://www.spamsite.test/buy";
  // The second address repeats a source recipient in another case. It stays among the sites'
  // recipients but must not appear twice in the combined list.
  site1.m_strAbuseList = {"abuse@host.test", "ABUSE@isp.test"};
  site2.m_strReportedURL = "http://othersite.test";
  // This site's only contact is refused. Its URL is still listed in the body, although it adds no
  // recipient.
  site2.m_strAbuseList = {"abuse@opendns.com"};
  item.m_cSpamvertizedURLs = {site1, site2};

  std::string source, sites, all;
  // The call returns the body and fills the three strings: recipients for the source, for the
  // sites, and for both together.
  const std::string body = modSpamReporting::ComposeComplaint(item, "Stop it.", source, sites, all);
  EXPECT_EQ(source, "abuse@isp.test,noc@isp.test");
  EXPECT_EQ(sites, "abuse@host.test,abuse@isp.test");
  EXPECT_EQ(all, "abuse@isp.test,noc@isp.test,abuse@host.test");
  EXPECT_EQ(body,
            "Stop it.\r\n\r\n"
            "Abuse source : 198.51.100.99\r\n"
            "Abuse reports: abuse@isp.test,noc@isp.test\r\n"
            "Abused URL   : http://www.spamsite.test/buy\r\n"
            "Abused URL   : http://othersite.test\r\n"
            "Abuse reports: abuse@host.test,abuse@isp.test\r\n"
            "\r\n\r\n"
            "Subject: x\r\n\r\nbody\r\n");

  // The strings still hold the first call's results, and none of the old site recipients may show
  // up in the new body. Without sites the second "Abuse reports" line stays, with nothing after
  // it.
  item.m_cSpamvertizedURLs.clear();
  EXPECT_NE(modSpamReporting::ComposeComplaint(item, "Stop it.", source, sites, all)
                .find("Abuse reports: abuse@isp.test,noc@isp.test\r\nAbuse reports: \r\n\r\n\r\n"),
            std::string::npos);
}

TEST(Records, StatusAndRecipients) {
  TestEnv env;
  const int64_t first = abusetest::Collect("Subject: a\r\n\r\nx\r\n", "a");
  const int64_t second = abusetest::Collect("Subject: b\r\n\r\nx\r\n", "b");
  modAbuseLookup::UpdateAbuseReportingStatus(static_cast<int32_t>(first), modDatabase::ReportingStatus::kReported);
  modAbuseLookup::UpdateAbuseReportingStatus(999,
                                             modDatabase::ReportingStatus::kReported);  // no such row: nothing changes
  // The list is split at its commas into one row per address. The apostrophe would end a quoted
  // SQL literal early, so this address must reach the database intact.
  modAbuseLookup::SaveAbuseAddressesReportedTo(static_cast<int32_t>(first), "abuse@isp.test,o'brien@isp.test");
  modAbuseLookup::SaveAbuseAddressesReportedTo(static_cast<int32_t>(second), "");

  auto db = modDatabase::OpenBriskoDatabase();
  auto rs = db->Query("SELECT messagenumber, status FROM ReportingMessages ORDER BY messagenumber");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  // The number is the stored form of kReported, so changing that value would alter the meaning of
  // rows already in a data file.
  EXPECT_EQ(rs->Field("status").IntegerValue(), 2);
  rs->MoveNext();
  // The second message was never updated, so this also shows that the first update was confined to
  // its own row.
  EXPECT_EQ(rs->Field("status").IntegerValue(), 0);
  // Ordering by rowid gives the rows in the order they were inserted, which is the order of the
  // addresses in the list.
  rs = db->Query("SELECT messagenumber, abuseaddress FROM ReportedTo ORDER BY rowid");
  ASSERT_TRUE(modDatabase::IsValidRSwRecord(rs));
  // Both rows belong to the first message, since saving an empty list for the second adds none.
  ASSERT_EQ(rs->RecordCount(), 2u);
  EXPECT_EQ(rs->Field("messagenumber").IntegerValue(), first);
  EXPECT_EQ(rs->Field("abuseaddress").StringValue(), "abuse@isp.test");
  rs->MoveNext();
  EXPECT_EQ(rs->Field("abuseaddress").StringValue(), "o'brien@isp.test");
}

}  // namespace
