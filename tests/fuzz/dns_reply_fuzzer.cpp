// Parses arbitrary bytes as a reply to an A, PTR or MX question (or another type) and
// reads back every answer the resolver would take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dns/DNSMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the question; the rest is the reply.
  static const int32_t kTypes[] = {1, 12, 15, 28};
  const int32_t type = kTypes[data[0] & 3];
  const std::string reply(reinterpret_cast<const char*>(data + 1), size - 1);

  DNSMessage message;
  message.ComposeQuestion(static_cast<DNSRecordType>(type), (data[0] & 0x80) ? "www.opendns.com" : "1.2.0.192.in-addr.arpa.");
  message.Parse(reply);
  if (type != 28) {
    // ANCOUNT counts exactly the answers kept; AnswerInternal throws past them.
    for (int32_t i = 0; i < message.ANCOUNT; ++i) {
      const auto record = message.AnswerInternal(i);
      const auto& rdata = *record->RDATA;
      if (type == 15 && !rdata.mMX) std::abort();
      if (record->RNAME.size() > DNSMessage::kMaxNameLength || rdata.mPTR.size() > DNSMessage::kMaxNameLength) {
        std::abort();
      }
    }
  }

  // Names from any position, as a pointer could lead there.
  int32_t position = 1 + static_cast<int32_t>((data[0] * 7u) % (reply.size() + 2));
  std::string name;
  DNSMessage::GetDomain(reply, position, name);
  if (name.size() > DNSMessage::kMaxNameLength) std::abort();
  return 0;
}
