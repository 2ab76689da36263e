/*
 * Puts together the wire bytes of a DNS reply from small pieces that return strings, so that a
 * test can join, cut or damage them before parsing. Reply writes the header and question and then
 * copies each Record as given, without checking it.
 */
#pragma once
// Builds DNS reply bytes for tests.
#include <cstdint>
#include <string>
#include <vector>

namespace dnstest {

inline std::string Word(int v) { return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

// "b.c" becomes 01 62 01 63 00; an empty name is the zero byte alone. Labels must stay under 64
// bytes, as longer ones are not refused here.
inline std::string Name(const std::string& dotted) {
  std::string out;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out += static_cast<char>(dot - start);
    out += dotted.substr(start, dot - start);
    start = dot + 1;
  }
  return out + '\0';
}

inline std::string IPv4(int a, int b, int c, int d) {
  return {static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

struct Record {
  std::string owner;  // wire form
  int type;
  std::string data;
};

// A reply: header with `rcode`, one question, then the answer records.
inline std::string Reply(int id, int rcode, const std::string& question, int qtype, const std::vector<Record>& answers) {
  std::string out = Word(id);
  out += static_cast<char>(0x81);  // QR, RD
  out += static_cast<char>(0x80 | rcode);
  out += Word(1) + Word(static_cast<int>(answers.size())) + Word(0) + Word(0);
  out += Name(question) + Word(qtype) + Word(1);
  for (const auto& r : answers) {
    // The explicit 4 keeps the leading zero bytes of the time to live, 0x0E10 = 3600 seconds.
    out += r.owner + Word(r.type) + Word(1) + std::string("\0\0\x0e\x10", 4) + Word(static_cast<int>(r.data.size()));
    out += r.data;
  }
  return out;
}

inline std::string MX(int preference, const std::string& host) { return Word(preference) + Name(host); }

// Pointer to the question name (offset 12).
inline const std::string kToQuestion = "\xC0\x0C";

}  // namespace dnstest
