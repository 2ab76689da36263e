#pragma once
// One DNS message (RFC 1035): composing a one-question query and parsing a reply.
// Positions inside a message count from 1. The readers never look past the end of the
// message: a byte past the end reads as 0 and the walks stop there.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The record types asked for and read, by their codes on the wire.
enum class DNSRecordType : int32_t { A = 1, NS = 2, CNAME = 5, SOA = 6, PTR = 12, MX = 15, AAAA = 28 };
// The code of a type as a message carries it.
constexpr int32_t WireValue(DNSRecordType type) { return static_cast<int32_t>(type); }

struct DNSQuestion {
  std::string QName;
  int32_t QType = 0;
  int32_t QClass = 0;
};

struct MXRecord {
  int32_t Preference = 0;
  std::string Exchange;
};

struct clsRDATA {
  std::shared_ptr<MXRecord> mMX;  // set only for a mail exchanger
  std::string mA;
  std::string mAAAA;  // an IPv6 address as text
  std::string mPTR;
};

struct DNSResourceRecord {
  DNSResourceRecord() { Constructor(); }
  void Constructor() { RDATA = std::make_shared<clsRDATA>(); }

  std::string RNAME;
  int32_t RTYPE = 0;
  int32_t RCLASS = 0;
  int32_t RTTL = 0;
  std::shared_ptr<clsRDATA> RDATA;
};

class DNSMessage {
 public:
  // Longest decoded name and deepest chain of compression pointers followed.
  static constexpr size_t kMaxNameLength = 255;
  static constexpr int kMaxPointerDepth = 16;
  static constexpr size_t kMaxLabelLength = 63;

  virtual ~DNSMessage() = default;

  int32_t ID = 0;
  int32_t QR = 0;
  int32_t OPCODE = 0;
  int32_t AA = 0;
  int32_t Z = 0;
  int32_t RD = 0;
  int32_t RA = 0;
  int32_t RCODE = 0;
  int32_t QDCOUNT = 0;
  int32_t ANCOUNT = 0;
  int32_t NSCOUNT = 0;
  int32_t ARCOUNT = 0;
  int32_t TC = 0;
  DNSRecordType QueryType{};  // of the question asked; none before one is

  // Entries at `index` (from 0); an index outside the list logs and throws std::out_of_range.
  std::shared_ptr<DNSQuestion> Question(int32_t index) const;
  std::shared_ptr<DNSResourceRecord> AnswerInternal(int32_t index) const;

  static void GetDomain(const std::string& message, int32_t& position, std::string& name);
  // Header and questions; empty when a question name cannot be written.
  std::string TransferString() const;
  static std::string PackIntegerToString(int32_t value);
  // Wire form of a name, closed by one zero byte; empty when a label is longer than 63 bytes.
  std::string FormatDomain(const std::string& name) const;
  void ComposeQuestion(DNSRecordType type, const std::string& name);
  void Parse(const std::string& reply);

  static void GetByte(const std::string& message, int32_t& position, uint8_t& value);
  static void GetLong(const std::string& message, int32_t& position, int32_t& value);
  static void GetWord(const std::string& message, int32_t& position, int32_t& value);
  static void GetIPAddress(const std::string& message, int32_t& position, std::string& address);

 protected:
  std::string mQuery;

 private:
  std::vector<std::shared_ptr<DNSQuestion>> mQuestion;
  std::vector<std::shared_ptr<DNSResourceRecord>> mAnswer;
};
