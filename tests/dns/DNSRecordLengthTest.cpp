// A record whose data is shorter than its type needs is dropped; the records around it stay.
#include <gtest/gtest.h>

#include "ReplyBuilder.h"
#include "dns/DNSMessage.h"

using namespace dnstest;

// Each damaged record is sent ahead of a good one of the same type, and only the good one may come
// out.
TEST(DNSRecordLength, ShortDataIsDropped) {
  struct Case {
    const char* what;
    DNSRecordType qtype;
    Record damaged;
  };
  // The short data fails in different places: no data at all, an address one byte short, a
  // preference with no name after it, and a label "mail" without its closing zero byte, which
  // would lead a reader on into the next record's owner name.
  const Case cases[] = {
      {"A of length 0", DNSRecordType::A, {kToQuestion, 1, ""}},
      {"A of length 3", DNSRecordType::A, {kToQuestion, 1, IPv4(10, 0, 0, 1).substr(0, 3)}},
      {"MX of length 2", DNSRecordType::MX, {kToQuestion, 15, Word(10)}},
      {"MX whose name runs past its data", DNSRecordType::MX, {kToQuestion, 15, Word(10) + "\x04mail"}},
      {"PTR of length 0", DNSRecordType::PTR, {kToQuestion, 12, ""}},
      {"PTR whose name runs past its data", DNSRecordType::PTR, {kToQuestion, 12, "\x04mail"}},
  };
  for (const auto& c : cases) {
    // The good record follows the damaged one, so a damaged record read too far would take
    // its bytes.
    const Record good = c.qtype == DNSRecordType::A    ? Record{kToQuestion, 1, IPv4(192, 0, 2, 7)}
                        : c.qtype == DNSRecordType::MX ? Record{kToQuestion, 15, MX(5, "mx.example.test")}
                                                       : Record{kToQuestion, 12, Name("host.example.test")};
    DNSMessage m;
    m.ComposeQuestion(c.qtype, "q.example.test");
    m.Parse(Reply(1, 0, "q.example.test", WireValue(c.qtype), {c.damaged, good}));
    // The header announces two answers; the dropped one leaves no empty slot, so index 0 is
    // already the good record.
    ASSERT_EQ(m.ANCOUNT, 1) << c.what;
    const auto& data = *m.AnswerInternal(0)->RDATA;
    if (c.qtype == DNSRecordType::A) {
      EXPECT_EQ(data.mA, "192.0.2.7") << c.what;
    }
    if (c.qtype == DNSRecordType::MX) {
      EXPECT_EQ(data.mMX->Exchange, "mx.example.test") << c.what;
    }
    if (c.qtype == DNSRecordType::PTR) {
      EXPECT_EQ(data.mPTR, "host.example.test") << c.what;
    }
  }
}

// Guards the other side of the length check: data that fits exactly must not be dropped.
TEST(DNSRecordLength, WholeRecordsStayAsTheyWere) {
  DNSMessage a;
  a.ComposeQuestion(DNSRecordType::A, "q.example.test");
  a.Parse(Reply(1, 0, "q.example.test", 1, {{kToQuestion, 1, IPv4(192, 0, 2, 1)}, {kToQuestion, 1, IPv4(192, 0, 2, 2)}}));
  ASSERT_EQ(a.ANCOUNT, 2);
  EXPECT_EQ(a.AnswerInternal(1)->RDATA->mA, "192.0.2.2");

  DNSMessage mx;
  mx.ComposeQuestion(DNSRecordType::MX, "q.example.test");
  // Two bytes of preference and two of pointer make a data length of 4. The name they lead to lies
  // outside the data, at offset 12, and must not count towards that length.
  mx.Parse(Reply(1, 0, "q.example.test", 15, {{kToQuestion, 15, Word(1) + kToQuestion}}));
  ASSERT_EQ(mx.ANCOUNT, 1);  // a name by pointer fills the data exactly
  EXPECT_EQ(mx.AnswerInternal(0)->RDATA->mMX->Exchange, "q.example.test");
}
