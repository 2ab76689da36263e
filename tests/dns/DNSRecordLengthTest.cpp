// A record whose data is shorter than its type needs is dropped; the records around it stay.
#include <gtest/gtest.h>

#include "ReplyBuilder.h"
#include "dns/DNSMessage.h"

using namespace dnstest;

TEST(DNSRecordLength, ShortDataIsDropped) {
  struct Case {
    const char* what;
    int qtype;
    Record damaged;
  };
  const Case cases[] = {
      {"A of length 0", 1, {kToQuestion, 1, ""}},
      {"A of length 3", 1, {kToQuestion, 1, IPv4(10, 0, 0, 1).substr(0, 3)}},
      {"MX of length 2", 15, {kToQuestion, 15, Word(10)}},
      {"MX whose name runs past its data", 15, {kToQuestion, 15, Word(10) + "\x04mail"}},
      {"PTR of length 0", 12, {kToQuestion, 12, ""}},
      {"PTR whose name runs past its data", 12, {kToQuestion, 12, "\x04mail"}},
  };
  for (const auto& c : cases) {
    // The good record follows the damaged one, so a damaged record read too far would take
    // its bytes.
    const Record good = c.qtype == 1    ? Record{kToQuestion, 1, IPv4(192, 0, 2, 7)}
                        : c.qtype == 15 ? Record{kToQuestion, 15, MX(5, "mx.example.test")}
                                        : Record{kToQuestion, 12, Name("host.example.test")};
    DNSMessage m;
    m.ComposeQuestion(c.qtype, "q.example.test");
    m.Parse(Reply(1, 0, "q.example.test", c.qtype, {c.damaged, good}));
    ASSERT_EQ(m.ANCOUNT, 1) << c.what;
    const auto& data = *m.AnswerInternal(0)->RDATA;
    if (c.qtype == 1) {
      EXPECT_EQ(data.mA, "192.0.2.7") << c.what;
    }
    if (c.qtype == 15) {
      EXPECT_EQ(data.mMX->Exchange, "mx.example.test") << c.what;
    }
    if (c.qtype == 12) {
      EXPECT_EQ(data.mPTR, "host.example.test") << c.what;
    }
  }
}

TEST(DNSRecordLength, WholeRecordsStayAsTheyWere) {
  DNSMessage a;
  a.ComposeQuestion(1, "q.example.test");
  a.Parse(Reply(1, 0, "q.example.test", 1, {{kToQuestion, 1, IPv4(192, 0, 2, 1)}, {kToQuestion, 1, IPv4(192, 0, 2, 2)}}));
  ASSERT_EQ(a.ANCOUNT, 2);
  EXPECT_EQ(a.AnswerInternal(1)->RDATA->mA, "192.0.2.2");

  DNSMessage mx;
  mx.ComposeQuestion(15, "q.example.test");
  mx.Parse(Reply(1, 0, "q.example.test", 15, {{kToQuestion, 15, Word(1) + kToQuestion}}));
  ASSERT_EQ(mx.ANCOUNT, 1);  // a name by pointer fills the data exactly
  EXPECT_EQ(mx.AnswerInternal(0)->RDATA->mMX->Exchange, "q.example.test");
}
