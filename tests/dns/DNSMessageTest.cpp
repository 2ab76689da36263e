/*
 * Checks the bytes of the queries DNSMessage composes and what it keeps of replies that are whole,
 * unusual or damaged. Most reply tests follow one path: Asked composes the question, Reply from
 * ReplyBuilder.h makes the wire bytes, Parse reads them, and ANCOUNT with AnswerInternal shows
 * which records were kept. Which records count as answers differs with the type asked for, so the
 * same CNAME is dropped in one test and kept in another. Names are also decoded directly through
 * GetDomain, whose positions count from 1.
 */
#include "dns/DNSMessage.h"

#include <gtest/gtest.h>

#include "ReplyBuilder.h"
#include "TestFolders.h"

using namespace dnstest;

namespace {

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned because a negative char would index before the start of
  // digits; 0x6E gives 6 and 14, so "6E".
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A message that asked `name` with `type`, ready to parse the reply.
DNSMessage Asked(DNSRecordType type, const std::string& name) {
  DNSMessage m;
  m.ComposeQuestion(type, name);
  return m;
}

}  // namespace

TEST(DNSMessage, QueryBytes) {
  DNSMessage mx;
  mx.ComposeQuestion(DNSRecordType::MX, "a.bc");
  std::string wire = mx.TransferString();
  ASSERT_GE(wire.size(), 2u);
  // The first two bytes, the ID, are left out and only bounded below. What follows is the flags
  // (recursion desired), one question, three zero counts, the name, type 15 and class 1.
  EXPECT_EQ(Hex(wire.substr(2)), "01 00 00 01 00 00 00 00 00 00 01 61 02 62 63 00 00 0F 00 01");
  EXPECT_LE(mx.ID, 32256);

  DNSMessage rooted;  // a final "." adds no second zero byte
  rooted.ComposeQuestion(DNSRecordType::A, "a.bc.");
  EXPECT_EQ(Hex(rooted.TransferString().substr(12)), "01 61 02 62 63 00 00 01 00 01");

  DNSMessage ptr;
  ptr.ComposeQuestion(DNSRecordType::PTR, "4.3.2.1.in-addr.arpa.");
  EXPECT_EQ(Hex(ptr.TransferString().substr(12)),
            "01 34 01 33 01 32 01 31 07 69 6E 2D 61 64 64 72 04 61 72 70 61 00 00 0C 00 01");
}

TEST(DNSMessage, LabelLongerThan63BytesIsRefused) {
  DNSMessage m;
  // 63 is the longest label the wire format allows, since the top two bits of a length byte mark a
  // pointer.
  m.ComposeQuestion(DNSRecordType::A, std::string(63, 'a') + ".example");
  EXPECT_FALSE(m.TransferString().empty());
  // The same message is used again, so the empty result also shows that the earlier question's
  // bytes are not handed out in place of the refused one.
  m.ComposeQuestion(DNSRecordType::A, std::string(64, 'a') + ".example");
  EXPECT_TRUE(m.FormatDomain(std::string(64, 'a')).empty());
  EXPECT_TRUE(m.TransferString().empty());
}

TEST(DNSMessage, ErrorReplyChangesOnlyIdAndFlags) {
  DNSMessage m = Asked(DNSRecordType::A, "host.example");
  m.Parse(Reply(7, 0, "host.example", 1, {{kToQuestion, 1, IPv4(192, 0, 2, 1)}}));
  ASSERT_EQ(m.ANCOUNT, 1);
  // This reply has no answers, yet the count and record of the first reply stay. Code that parses
  // twice into one message must look at RCODE before it trusts the answers.
  m.Parse(Reply(0x1234, 3, "host.example", 1, {}));
  EXPECT_EQ(m.ID, 0x1234);
  EXPECT_EQ(m.RCODE, 3);
  EXPECT_EQ(m.QR, 1);
  EXPECT_EQ(m.ANCOUNT, 1);
  EXPECT_EQ(m.AnswerInternal(0)->RDATA->mA, "192.0.2.1");
}

TEST(DNSMessage, CnamesArePassedOverForAddresses) {
  DNSMessage m = Asked(DNSRecordType::A, "alias.example");
  m.Parse(Reply(1, 0, "alias.example", 1,
                {{kToQuestion, 5, Name("host.example")},
                 {Name("host.example"), 1, IPv4(192, 0, 2, 1)},
                 {Name("host.example"), 1, IPv4(192, 0, 2, 2)}}));
  // ANCOUNT is the number of records kept, not the header's 3, and the indexes close up over the
  // dropped CNAME.
  ASSERT_EQ(m.ANCOUNT, 2);
  EXPECT_EQ(m.AnswerInternal(0)->RDATA->mA, "192.0.2.1");
  EXPECT_EQ(m.AnswerInternal(1)->RDATA->mA, "192.0.2.2");
  EXPECT_EQ(m.AnswerInternal(1)->RNAME, "host.example");

  // A second good reply replaces the earlier answers instead of adding to them: the count goes
  // from 2 to 1.
  m.Parse(Reply(1, 0, "alias.example", 1,
                {{kToQuestion, 5, Name("b.example")},
                 {Name("b.example"), 5, Name("c.example")},
                 {Name("c.example"), 1, IPv4(10, 0, 0, 1)}}));
  ASSERT_EQ(m.ANCOUNT, 1);
  EXPECT_EQ(m.AnswerInternal(0)->RDATA->mA, "10.0.0.1");
}

TEST(DNSMessage, SubstituteAddressMeansNoAnswer) {
  DNSMessage m = Asked(DNSRecordType::A, "nowhere.example");
  m.Parse(Reply(1, 0, "nowhere.example", 1,
                {{kToQuestion, 5, Name("hit.example")}, {Name("hit.example"), 1, IPv4(208, 67, 216, 132)}}));
  EXPECT_EQ(m.ANCOUNT, 0);

  DNSMessage asked = Asked(DNSRecordType::A, "www.opendns.com");
  asked.Parse(Reply(1, 0, "www.opendns.com", 1, {{kToQuestion, 1, IPv4(208, 67, 216, 132)}}));
  ASSERT_EQ(asked.ANCOUNT, 1);
  EXPECT_EQ(asked.AnswerInternal(0)->RDATA->mA, "208.67.216.132");
}

TEST(DNSMessage, MailExchangersKeepReplyOrder) {
  DNSMessage m = Asked(DNSRecordType::MX, "example.test");
  m.Parse(Reply(1, 0, "example.test", 15,
                {{kToQuestion, 15, MX(20, "mx2.example.test")},
                 {kToQuestion, 5, Name("other.example")},
                 {kToQuestion, 15, MX(10, "mx1.example.test")}}));
  // The CNAME between the two is dropped and nothing is sorted by preference: 20 stays ahead of
  // 10, so a caller that wants the lowest first has to order them.
  ASSERT_EQ(m.ANCOUNT, 2);
  EXPECT_EQ(m.AnswerInternal(0)->RDATA->mMX->Preference, 20);
  EXPECT_EQ(m.AnswerInternal(0)->RDATA->mMX->Exchange, "mx2.example.test");
  EXPECT_EQ(m.AnswerInternal(1)->RDATA->mMX->Preference, 10);
}

TEST(DNSMessage, PointerNames) {
  // Message: 12 header bytes, "b.c" at offset 12, "mail" + pointer, then labels at offset 258.
  std::string msg(12, '\0');
  msg += Name("b.c");                   // offset 12 .. 16
  msg += std::string("\x04mail\xC0\x0C", 7);  // offset 17
  msg += std::string("\xC1\x02", 2);    // offset 24
  // The pointer C1 02 keeps its low 14 bits, 0x0102 = 258, so the padding puts "far.example"
  // exactly where it points. This needs an offset above 255, which a reader of the low byte alone
  // would miss.
  msg.resize(258, '\0');
  msg += Name("far.example");
  msg += std::string("\x00", 1);        // root name

  struct Case {
    int32_t position;
    const char* name;
    int32_t after;
  } cases[] = {{13, "b.c", 18}, {18, "mail.b.c", 25}, {25, "far.example", 27}, {272, "", 273}};
  // Positions are offsets plus one. After a pointer the position moves past its two bytes, not to
  // the end of its target: from 25 to 27, though the name lies at offset 258.
  for (const auto& c : cases) {
    int32_t position = c.position;
    // The filled-in text shows that the root name really sets the result to empty.
    std::string name = "unchanged";
    DNSMessage::GetDomain(msg, position, name);
    EXPECT_EQ(name, c.name) << "at " << c.position;
    EXPECT_EQ(position, c.after) << "at " << c.position;
  }
}

TEST(DNSMessage, HostileNamesEnd) {
  // A pointer to itself, a chain of pointers, a name of many one-byte labels, a label past the end.
  const std::string loop = std::string(12, '\0') + std::string("\x01x\xC0\x0C", 4);
  std::string name400(12, '\0');
  // Written out with dots, these labels would come to 799 characters, so this name tests the
  // length limit without any pointer.
  for (int i = 0; i < 400; ++i) name400 += "\x01y";
  name400 += '\0';
  const std::string longName = name400;
  // The length byte promises 63 bytes and three follow. The literal is split because the hex
  // escape would otherwise take in "abc" as further digits.
  const std::string cut = std::string(12, '\0') + "\x3F" "abc";

  for (const std::string* msg : {&loop, &longName, &cut}) {
    int32_t position = 13;
    std::string name;
    DNSMessage::GetDomain(*msg, position, name);
    EXPECT_LE(name.size(), DNSMessage::kMaxNameLength);
  }
  int32_t position = 13;
  std::string name;
  DNSMessage::GetDomain(cut, position, name);
  EXPECT_EQ(name, "abc");
}

TEST(DNSMessage, DataLengthIsHonoured) {
  // A 16-byte record of another type before the address record must not shift it.
  DNSMessage m = Asked(DNSRecordType::A, "host.example");
  m.Parse(Reply(1, 0, "host.example", 1,
                {{kToQuestion, 28, std::string(16, '\x20')}, {kToQuestion, 1, IPv4(192, 0, 2, 9)}}));
  // The type 28 record is kept as well, so the address sits at index 1 and RTYPE has to be checked
  // before mA is used.
  ASSERT_EQ(m.ANCOUNT, 2);
  EXPECT_EQ(m.AnswerInternal(1)->RDATA->mA, "192.0.2.9");
  EXPECT_EQ(m.AnswerInternal(1)->RTYPE, 1);
}

// IPv6 addresses as text; after a CNAME, and only from a whole 16-byte AAAA record.
TEST(DNSMessage, IPv6AddressAnswers) {
  DNSMessage m = Asked(DNSRecordType::AAAA, "alias.example");
  const std::string loopback = std::string(15, '\0') + '\x01';
  // 4 + 10 + 2 bytes make the 16 of an address; the run of zeros is what the text shortens to
  // "::".
  const std::string documentation = std::string("\x20\x01\x0d\xb8", 4) + std::string(10, '\0') + Word(0x1f);
  m.Parse(Reply(1, 0, "alias.example", 28,
                {{kToQuestion, 5, Name("host.example")},
                 {Name("host.example"), 28, loopback},
                 {Name("host.example"), 1, IPv4(192, 0, 2, 1)},
                 {Name("host.example"), 28, documentation.substr(0, 15)},
                 {Name("host.example"), 28, documentation}}));
  // Of five records the CNAME, the IPv4 address and the 15-byte one are dropped.
  ASSERT_EQ(m.ANCOUNT, 2);
  EXPECT_EQ(m.AnswerInternal(0)->RDATA->mAAAA, "::1");
  EXPECT_EQ(m.AnswerInternal(1)->RDATA->mAAAA, "2001:db8::1f");
}

TEST(DNSMessage, DamagedRepliesEndQuietly) {
  dnstest::TestFolders folders;
  DNSMessage shortReply = Asked(DNSRecordType::A, "host.example");
  // Seven bytes end halfway through the answer count: ID, flags and question count are read, and
  // the count cut in two stays 0 with a warning in the log.
  shortReply.Parse(std::string("\x12\x34\x81\x80\x00\x01\x00", 7));
  EXPECT_EQ(shortReply.ID, 0x1234);
  EXPECT_EQ(shortReply.QDCOUNT, 1);
  EXPECT_EQ(shortReply.ANCOUNT, 0);
  EXPECT_NE(folders.Log().find("Warning, assertion fails - GetWord, scan index out of bounds."), std::string::npos);

  // Counts of 65535 with a record cut in its data: nothing half-read is kept.
  std::string full = Reply(1, 0, "host.example", 1, {{kToQuestion, 1, IPv4(192, 0, 2, 1)}, {kToQuestion, 1, IPv4(192, 0, 2, 2)}});
  // Bytes 6 and 7 of the header hold the answer count.
  full[6] = full[7] = '\xFF';
  DNSMessage cut = Asked(DNSRecordType::A, "host.example");
  // Two of the last address's four bytes are gone, so only the first record is whole, and ANCOUNT
  // comes down from 65535 to 1.
  cut.Parse(full.substr(0, full.size() - 2));
  ASSERT_EQ(cut.ANCOUNT, 1);
  EXPECT_EQ(cut.AnswerInternal(0)->RDATA->mA, "192.0.2.1");
}

TEST(DNSMessage, PtrAnswersTakeAnyRecord) {
  DNSMessage m = Asked(DNSRecordType::PTR, "1.2.0.192.in-addr.arpa.");
  m.Parse(Reply(1, 0, "1.2.0.192.in-addr.arpa", 12,
                {{kToQuestion, 5, Name("1.0-24.2.0.192.in-addr.arpa")}, {kToQuestion, 12, Name("mail.example.test")}}));
  // Unlike address and MX questions, a PTR question keeps the CNAME too, with its target in mPTR.
  // Reverse zones smaller than 256 addresses are commonly delegated through such CNAMEs.
  ASSERT_EQ(m.ANCOUNT, 2);
  EXPECT_EQ(m.AnswerInternal(0)->RDATA->mPTR, "1.0-24.2.0.192.in-addr.arpa");
  EXPECT_EQ(m.AnswerInternal(1)->RDATA->mPTR, "mail.example.test");
}

TEST(DNSMessage, OutOfRangeIndexesLogAndThrow) {
  dnstest::TestFolders folders;
  DNSMessage m = Asked(DNSRecordType::A, "host.example");
  EXPECT_NO_THROW(m.Question(0));
  // The log is still empty after a valid index, so the warning found below comes from the bad one.
  EXPECT_EQ(folders.Log(), "");
  EXPECT_THROW(m.AnswerInternal(0), std::out_of_range);
  EXPECT_NE(folders.Log().find("Warning, assertion fails - DNS answer out of bounds."), std::string::npos);
}
