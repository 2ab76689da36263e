/*
 * Builds DNS queries and reads the replies to them. ComposeQuestion fills the header fields and
 * the question, which TransferString writes out as bytes; it also stores the type and name by
 * which Parse later decides which answers to keep, so it comes before Parse on the same object.
 * Positions in a reply count from 1, and the Get functions move the position past what they read,
 * so reads must follow the order of the fields.
 */
#include "dns/DNSMessage.h"

#include <random>

#include "core/modAssert.h"
#include "dns/modDNSHelpers.h"
#include "platform/Net.h"
#include "platform/Text.h"

namespace {

// Gives 0 outside the message. DecodeName relies on this: a name cut off by the end of the reply
// meets a zero length and stops.
uint8_t ByteAt(const std::string& message, int64_t position) {
  if (position < 1 || position > static_cast<int64_t>(message.size())) return 0;
  return static_cast<uint8_t>(message[static_cast<size_t>(position - 1)]);
}

bool PastEnd(const std::string& message, int64_t position) {
  return position > static_cast<int64_t>(message.size());
}

// One generator per thread, so that concurrent calls need no lock.
double Draw() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

// Appends the name at `position` to `name`, stopping at kMaxNameLength bytes; pointers are
// followed kMaxPointerDepth deep at most.
void DecodeName(const std::string& message, int32_t& position, std::string& name, int depth) {
  auto room = [&] { return name.size() < DNSMessage::kMaxNameLength; };
  uint8_t length = ByteAt(message, position);
  while (length >= 1 && length <= 0x3F) {
    if (!room()) return;
    size_t take = std::min<size_t>(length, DNSMessage::kMaxNameLength - name.size());
    if (!PastEnd(message, position + 1)) {
      // `position` counts from 1 and stands on the length byte, so the same number, counted from
      // 0, is the index of the label's first character.
      name.append(message, static_cast<size_t>(position), std::min(take, message.size() - position));
    }
    position += 1 + length;
    length = ByteAt(message, position);
    // The dot is added only when something follows, a label or a pointer, so a decoded name does
    // not end in one because of its zero byte.
    if (length != 0 && room()) name += '.';
  }
  // The low 14 bits of a pointer are an offset from 0, hence the + 1. Bytes C0 0C give 0 * 256 +
  // 12 + 1 = 13, the first byte after the 12-byte header. The depth limit ends pointers that lead
  // back to themselves.
  if (length > 0x80) {
    if (depth < DNSMessage::kMaxPointerDepth && room()) {
      int32_t target = (length & 0x3F) * 256 + ByteAt(message, position + 1) + 1;
      DecodeName(message, target, name, depth + 1);
    }
    // Only the two pointer bytes are passed here; the jump moved `target`, not the caller's
    // position.
    position += 2;
  } else {
    position += 1;
  }
}

}  // namespace

std::shared_ptr<DNSQuestion> DNSMessage::Question(int32_t index) const {
  // at() checks the index again and throws, should Assert return.
  modAssert::Assert(index >= 0 && index < static_cast<int32_t>(mQuestion.size()), "DNS question out of bounds.");
  return mQuestion.at(static_cast<size_t>(index));
}

std::shared_ptr<DNSResourceRecord> DNSMessage::AnswerInternal(int32_t index) const {
  modAssert::Assert(index >= 0 && index < static_cast<int32_t>(mAnswer.size()), "DNS answer out of bounds.");
  return mAnswer.at(static_cast<size_t>(index));
}

void DNSMessage::GetDomain(const std::string& message, int32_t& position, std::string& name) {
  // DecodeName appends, so a fresh string is used and the old content of `name` is replaced.
  std::string text;
  DecodeName(message, position, text, 0);
  name = text;
}

std::string DNSMessage::TransferString() const {
  std::string out = PackIntegerToString(ID);
  // The sums pack bit fields and hold only while each field stays within its width. RD = 1 with
  // the others 0 gives 1.
  out += static_cast<char>(QR * 128 + OPCODE * 8 + AA * 4 + TC * 2 + RD);
  out += static_cast<char>(RA * 128 + Z * 16 + RCODE);
  out += PackIntegerToString(QDCOUNT);
  out += PackIntegerToString(ANCOUNT);
  out += PackIntegerToString(NSCOUNT);
  out += PackIntegerToString(ARCOUNT);
  for (int32_t i = 0; i < QDCOUNT; ++i) {
    auto q = Question(i);
    std::string name = FormatDomain(q->QName);
    // Empty means a label was too long, since even an empty name is formatted as one zero byte.
    // The whole query is then given up and the caller gets an empty string.
    if (name.empty()) return {};
    out += name;
    out += PackIntegerToString(q->QType);
    out += PackIntegerToString(q->QClass);
  }
  return out;
}

// High byte first, as DNS sends it: 258 becomes the bytes 1 and 2. Bits above the low 16 are
// dropped.
std::string DNSMessage::PackIntegerToString(int32_t value) {
  std::string out(2, '\0');
  out[0] = static_cast<char>((value >> 8) & 0xFF);
  out[1] = static_cast<char>(value & 0xFF);
  return out;
}

// Each label is preceded by its length: "a.bc" becomes 1 a 2 b c 0.
std::string DNSMessage::FormatDomain(const std::string& name) const {
  std::string out;
  for (const auto& label : text::Split(name, ".")) {
    if (label.size() > kMaxLabelLength) return {};
    out += static_cast<char>(label.size());
    out += label;
  }
  // A name ending in "." (every reverse-lookup name does) already ends with its zero byte:
  // a name is always closed by exactly one.
  if (!name.ends_with('.')) out += '\0';
  return out;
}

void DNSMessage::ComposeQuestion(DNSRecordType type, const std::string& name) {
  RD = 1;
  QDCOUNT = 1;
  double r1 = Draw();
  double r2 = Draw();
  // Both draws lie between 0 and 1, so the ID stays between 0 and 256 * 126 = 32256 and fits its
  // two bytes.
  ID = static_cast<int32_t>(256.0 * (63.0 * r1 + 63.0 * r2));
  mQuestion.clear();
  auto q = std::make_shared<DNSQuestion>();
  q->QName = name;
  q->QType = WireValue(type);
  q->QClass = 1;
  mQuestion.push_back(q);
  // Parse chooses the records to keep by QueryType and looks at mQuery before it rejects an
  // address.
  QueryType = type;
  mQuery = name;
}

void DNSMessage::Parse(const std::string& reply) {
  int32_t position = 1;
  GetWord(reply, position, ID);
  uint8_t flags = 0;
  GetByte(reply, position, flags);
  QR = (flags >> 7) & 1;
  OPCODE = (flags >> 3) & 0x0F;
  AA = (flags >> 2) & 1;
  TC = (flags >> 1) & 1;
  RD = flags & 1;
  GetByte(reply, position, flags);
  RA = (flags >> 7) & 1;
  Z = (flags >> 4) & 0x07;
  RCODE = flags & 0x0F;
  // On an error code the counts, questions and answers keep their earlier values, so RCODE has to
  // be looked at before them.
  if (RCODE != 0) return;

  GetWord(reply, position, QDCOUNT);
  GetWord(reply, position, ANCOUNT);
  GetWord(reply, position, NSCOUNT);
  GetWord(reply, position, ARCOUNT);
  mQuestion.clear();
  mAnswer.clear();

  // The count comes from the reply and may claim more than it holds; the end of the data stops the
  // loop too.
  for (int32_t i = 0; i < QDCOUNT && !PastEnd(reply, position); ++i) {
    auto q = std::make_shared<DNSQuestion>();
    GetDomain(reply, position, q->QName);
    GetWord(reply, position, q->QType);
    GetWord(reply, position, q->QClass);
    mQuestion.push_back(q);
  }

  bool substituteAddress = false;
  for (int32_t i = 0; i < ANCOUNT && !PastEnd(reply, position); ++i) {
    auto record = std::make_shared<DNSResourceRecord>();
    GetDomain(reply, position, record->RNAME);
    GetWord(reply, position, record->RTYPE);
    GetWord(reply, position, record->RCLASS);
    GetLong(reply, position, record->RTTL);
    int32_t dataLength = 0;
    GetWord(reply, position, dataLength);
    // The position just after the data. With 4 bytes at position 57 it is 61, and the last byte,
    // 60, must lie within the reply.
    const int32_t dataEnd = position + dataLength;
    // A record whose data run past the end of the reply is damaged: keep none of it.
    if (PastEnd(reply, dataEnd - 1)) break;

    if ((QueryType == DNSRecordType::MX || QueryType == DNSRecordType::A || QueryType == DNSRecordType::AAAA) &&
        record->RTYPE == WireValue(DNSRecordType::CNAME)) {
      // A CNAME before the answers: passed over.
    } else if (QueryType == DNSRecordType::MX) {
      record->RDATA->mMX = std::make_shared<MXRecord>();
      GetWord(reply, position, record->RDATA->mMX->Preference);
      GetDomain(reply, position, record->RDATA->mMX->Exchange);
      // Data too short for a preference and a name: the name came from the next record.
      if (dataLength >= 3 && position <= dataEnd) mAnswer.push_back(record);
    } else if (QueryType == DNSRecordType::A && dataLength < 4) {
      // Too short for an address: its bytes would be the next record's.
    } else if (QueryType == DNSRecordType::A) {
      std::string address;
      GetIPAddress(reply, position, address);
      if (!text::Contains(mQuery, "OpenDNS") && modDNSHelpers::IsOpenDNSIPAddress(address)) {
        // One such address discards the whole reply, including answers already kept, through the
        // zero ANCOUNT below.
        substituteAddress = true;
        break;
      }
      record->RDATA->mA = address;
      mAnswer.push_back(record);
    } else if (QueryType == DNSRecordType::AAAA) {
      // A whole IPv6 address only: other data would be taken for one.
      if (record->RTYPE == WireValue(DNSRecordType::AAAA) && dataLength == 16) {
        // The position becomes an index from 0; the check on dataEnd has shown that all 16 bytes
        // are there.
        record->RDATA->mAAAA = platform::IPv6Text(std::string_view(reply).substr(static_cast<size_t>(position - 1), 16));
        mAnswer.push_back(record);
      }
    } else if (QueryType == DNSRecordType::PTR) {
      GetDomain(reply, position, record->RDATA->mPTR);
      if (dataLength >= 1 && position <= dataEnd) mAnswer.push_back(record);
    }
    // The next record starts here whatever the branch above read, so skipped records and
    // compressed names cannot shift the reading.
    position = dataEnd;
  }

  if (substituteAddress) {
    ANCOUNT = 0;
  } else if (QueryType == DNSRecordType::A || QueryType == DNSRecordType::PTR || QueryType == DNSRecordType::MX ||
             QueryType == DNSRecordType::AAAA) {
    // Exactly the answers kept, so that AnswerInternal 0 .. ANCOUNT - 1 are valid.
    ANCOUNT = static_cast<int32_t>(mAnswer.size());
  }
}

void DNSMessage::GetByte(const std::string& message, int32_t& position, uint8_t& value) {
  modAssert::Assert(!PastEnd(message, position), "GetByte, scan index out of bounds.");
  value = ByteAt(message, position);
  position += 1;
}

void DNSMessage::GetWord(const std::string& message, int32_t& position, int32_t& value) {
  // Widened to 64 bits so that the addition cannot overflow.
  modAssert::Assert(!PastEnd(message, int64_t{position} + 1), "GetWord, scan index out of bounds.");
  value = ByteAt(message, position) * 256 + ByteAt(message, int64_t{position} + 1);
  position += 2;
}

void DNSMessage::GetLong(const std::string& message, int32_t& position, int32_t& value) {
  modAssert::Assert(!PastEnd(message, int64_t{position} + 3), "GetLong, scan index out of bounds.");
  // Gathered unsigned, since the top byte may reach the sign bit; values from 2^31 upwards come
  // out negative.
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | ByteAt(message, int64_t{position} + i);
  value = static_cast<int32_t>(v);
  position += 4;
}

// Does no bounds check of its own: Parse calls it only for data of at least 4 bytes that lie
// within the reply.
void DNSMessage::GetIPAddress(const std::string& message, int32_t& position, std::string& address) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(ByteAt(message, int64_t{position} + i));
  }
  address = out;
  position += 4;
}
