/*
 * Reads one message's header list into three results: the places of the envelope headers, the To,
 * CC and BCC address lists, and the chain of Received lines. RawMessageSource comes first, since
 * the other steps read the headers and bodies it loads. ParseEnvelope must run before
 * ParseEmailAddresses, which takes its three values through the places found there.
 * ParseReceivedLines walks the header list itself and needs only the source. The address lists and
 * the chain are appended to, and a new source does not empty them.
 */
#include "parsing/clsMessageParser.h"

#include "core/modAssert.h"
#include "core/modLog.h"
#include "dns/modDNSHelpers.h"
#include "parsing/KeyIndex.h"
#include "parsing/modAddressList.h"
#include "platform/Regex.h"
#include "platform/Text.h"

// The envelope getters read through places in the header list, so places from an earlier source
// would point at unrelated headers of the new one. Until ParseEnvelope runs again they read as "".
void clsMessageParser::RawMessageSource(std::string_view raw, bool keep) {
  Source(raw, keep);
  for (size_t* field : {&m_nReturnPath, &m_nDate, &m_nFrom, &m_nSender, &m_nTo, &m_nCC, &m_nBCC, &m_nReplyTo,
                        &m_nSubject, &m_nMessageID, &m_nXMailer})
    *field = kNone;
  if (HeaderCount() < 4) modLog::Log("Warning, header count < 4.");
  if (Bounded()) modLog::Log("Warning, message read up to its limits.");
}

void clsMessageParser::ParseEnvelope() {
  struct Field {
    const char* name;
    size_t clsMessageParser::*member;
  };
  static const Field kFields[] = {
      {"Return-Path", &clsMessageParser::m_nReturnPath}, {"Date", &clsMessageParser::m_nDate},
      {"From", &clsMessageParser::m_nFrom},              {"Sender", &clsMessageParser::m_nSender},
      {"To", &clsMessageParser::m_nTo},                  {"CC", &clsMessageParser::m_nCC},
      {"BCC", &clsMessageParser::m_nBCC},                {"Reply-To", &clsMessageParser::m_nReplyTo},
      {"Subject", &clsMessageParser::m_nSubject},        {"Message-ID", &clsMessageParser::m_nMessageID},
      {"X-Mailer", &clsMessageParser::m_nXMailer},
  };
  for (size_t i = 0; i < HeaderCount(); ++i) {
    const std::string& name = HeaderName(i);
    for (const auto& field : kFields) {
      // The outer loop goes on after a find, so a later header overwrites an earlier one: with
      // Subject at places 3 and 7, 7 stays. The break ends only the search through the names.
      if (text::Equal(name, field.name)) {
        this->*field.member = i;
        break;
      }
    }
  }
}

void clsMessageParser::ParseEmailAddresses() {
  ParseAddresses(Too(), m_clsTo);
  ParseAddresses(CC(), m_clsCC);
  ParseAddresses(BCC(), m_clsBCC);
}

void clsMessageParser::ParseAddresses(const std::string& value, AddressList& list) {
  // The addresses already listed, so that a long list is not walked for every match. A found
  // address is in lower case (the reducer lowers it), so a listed one in another letter case
  // is the same address.
  KeyIndex listed;
  // Captures the list, not its elements, so keys stay readable after push_back has moved the
  // storage.
  auto keyOf = [&list](size_t i) -> std::string_view { return list[i].m_strEmailAddress; };
  for (size_t i = 0; i < list.size(); ++i) listed.Add(list[i].m_strEmailAddress, i, keyOf);
  size_t pos = 0;
  // Entries already in the list count towards the limit too.
  while (list.size() < kMaxAddresses) {
    auto m = modAddressList::Next(value, pos);
    if (!m) break;
    std::string address = modDNSHelpers::OnlyEmailAddress(std::string(m->address));
    // Add gets the place that push_back fills next, so it must run first, while `address` still
    // holds its text. For a repeated address it returns false, and the entry listed first keeps
    // its name.
    if (listed.Add(address, list.size(), keyOf)) list.push_back({std::move(address), text::Trim(m->name)});
    pos = m->end;  // a match holds at least "@" and "."
  }
}

bool clsMessageParser::IsCopyEmailAddress(const AddressList& list, const std::string& address) {
  for (const auto& pair : list)
    if (text::Equal(pair.m_strEmailAddress, address)) return true;
  return false;
}

// Only the first entry with the address is changed, and its old name is overwritten. Without a
// match the list stays as it is.
void clsMessageParser::AddProperNameToEmailAddress(AddressList& list, const std::string& address,
                                                   const std::string& name) {
  for (auto& pair : list) {
    if (text::Equal(pair.m_strEmailAddress, address)) {
      pair.m_strProperName = name;
      return;
    }
  }
}

// A match is six groups of "=" and two word characters, 18 characters in all. One group that
// differs from the first makes the test true: "=20=20=20=20=20=41" does, while six times "=20"
// does not. Letter case is ignored, so "=3d" and "=3D" count as the same.
bool clsMessageParser::ContainsObfuscation(const std::string& body) {
  static const platform::Regex pattern(R"(\=[\w]{2}\=[\w]{2}\=[\w]{2}\=[\w]{2}\=[\w]{2}\=[\w]{2})",
                                       platform::RegexOptions{.greedy = false});
  for (const auto& m : pattern.SearchAll(body)) {
    const std::string& run = m.groups[0];
    for (size_t group = 1; group < 6; ++group)
      if (!text::Equal(run.substr(group * 3, 3), run.substr(0, 3))) return true;
  }
  return false;
}

bool clsMessageParser::HTMLContainsObfuscation() const { return ContainsObfuscation(BodyHTML()); }

bool clsMessageParser::TextContainsObfuscation() const { return ContainsObfuscation(BodyPlainText()); }

// Received chain.

template <typename Add>
void clsMessageParser::WalkReceivedHeaders(Add add) {
  std::vector<size_t> lines;
  for (size_t i = 0; i < HeaderCount(); ++i) {
    if (!text::Equal(HeaderName(i), "Received")) continue;
    const std::string& value = HeaderValue(i);
    const size_t start = value.find_first_not_of(" \t\r\n");
    if (start == std::string::npos) continue;
    const std::string_view trimmed = std::string_view(value).substr(start);
    if (text::StartsWith(trimmed, "by") || text::StartsWith(trimmed, "from")) lines.push_back(i);
  }
  // Only lines that passed the filter above count here. Of 60, places 40 to 49 are erased, leaving
  // the first 40 and the last 10. With fewer than 50 the erased range would run backwards, hence
  // the test.
  if (lines.size() > kReceivedFromTop + kReceivedFromBottom)
    lines.erase(lines.begin() + kReceivedFromTop, lines.end() - kReceivedFromBottom);
  for (size_t i : lines) {
    const std::string& value = HeaderValue(i);
    // The flag keeps the warning to one, though a second pass may walk the same headers again.
    if (value.size() > kMaxReceivedLine && !m_bReceivedCut) {
      m_bReceivedCut = true;
      modLog::Log("Warning, message read up to its limits.");
    }
    add(text::Trim(std::string_view(value).substr(0, kMaxReceivedLine)));
  }
}

void clsMessageParser::ParseReceivedLines() {
  WalkReceivedHeaders([this](const std::string& value) { AddReceivedLine(value); });
  // The looser pass runs only when the first kept nothing, so one call never mixes lines of both
  // kinds.
  if (m_nReceivedLineCount == 0) {
    modLog::Log("Warning, received line count is zero!");
    ParseReceivedLinesNoProtocol();
  }
}

// Keeps a line only if it is valid and its ReceivedWith() equals one of the five words as a whole,
// letter case ignored; a longer word that merely contains "SMTP" does not count. The return right
// after the move keeps the emptied line from being used again.
void clsMessageParser::AddReceivedLine(const std::string& value) {
  clsReceivedLine line;
  line.SharePtrAnswers(&m_ptrAnswers);
  line.RawReceivedLine(value);
  line.ParseReceivedLine();
  if (!line.Valid()) return;
  modLog::Log("Rule #1 passes.");
  for (const char* word : {"ESMTP", "SMTP", "HTTP", "comcast", "IMP"}) {
    if (text::Equal(line.ReceivedWith(), word)) {
      m_clsReceivedLines.push_back(std::move(line));
      ++m_nReceivedLineCount;
      modLog::Log("Rule #2 passes, line count " + std::to_string(m_nReceivedLineCount) + ".");
      return;
    }
  }
}

void clsMessageParser::ParseReceivedLinesNoProtocol() {
  WalkReceivedHeaders([this](const std::string& value) { AddReceivedLineNoProtocol(value); });
}

// Here validity alone decides, whatever protocol the line names.
void clsMessageParser::AddReceivedLineNoProtocol(const std::string& value) {
  clsReceivedLine line;
  line.SharePtrAnswers(&m_ptrAnswers);
  line.RawReceivedLine(value);
  line.ParseReceivedLineNoProtocol();
  if (!line.Valid()) return;
  m_clsReceivedLines.push_back(std::move(line));
  ++m_nReceivedLineCount;
}

// The per-line getters below all read through here and so share its bounds check. The index counts
// kept lines in header order, not headers: 0 is the kept line nearest the top.
const clsReceivedLine& clsMessageParser::Hop(int32_t i) const {
  modAssert::Assert(i < static_cast<int32_t>(m_clsReceivedLines.size()), "Received lines, out of bounds.");
  // A negative index or one past the end fails the read as std::out_of_range.
  return m_clsReceivedLines.at(i < 0 ? m_clsReceivedLines.size() : static_cast<size_t>(i));
}

std::string clsMessageParser::RawReceivedLine(int32_t i) const { return Hop(i).RawReceivedLine(); }
std::string clsMessageParser::ReceivedLineFrom(int32_t i) const { return Hop(i).ReceivedFrom(); }
std::string clsMessageParser::ReceivedLineFromIP(int32_t i) const { return Hop(i).ReceivedFromIP(); }
std::string clsMessageParser::ReceivedLineBy(int32_t i) const { return Hop(i).ReceivedBy(); }
std::string clsMessageParser::ReceivedLineFor(int32_t i) const { return Hop(i).ReceivedFor(); }
std::string clsMessageParser::ReceivedLineFromIPsDomain(int32_t i) const { return Hop(i).ReceivedFromIPsDomain(); }
bool clsMessageParser::ReceivedLineVerifies(int32_t i) const { return Hop(i).Verifies(); }
std::string clsMessageParser::ReceivedLineFromDomain(int32_t i) const { return Hop(i).ReceivedFromDomain(); }
bool clsMessageParser::ReceivedLineValid(int32_t i) const { return Hop(i).Valid(); }
std::string clsMessageParser::ReceivedLineDateUTC(int32_t i) const { return Hop(i).ReceivedDateUTC(); }
bool clsMessageParser::ReceivedLineFromIsCableModem(int32_t i) const { return Hop(i).ReceivedFromIsCableModem(); }
bool clsMessageParser::ReceivedLineByIsCableModem(int32_t i) const { return Hop(i).ReceivedByIsCableModem(); }

// Tries addresses in square brackets, then in round ones, then behind "@", and moves on only while
// nothing is found. Within a bracket form the loop does not stop at a hit, so the last routable
// address wins; behind "@" only the first match is looked at. Returns "" when no form yields one.
std::string clsMessageParser::GetRoutableIPAddress(const std::string& value) const {
  static const platform::Regex squared(R"([[]\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}[]])");
  static const platform::Regex round(R"([(]\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}[)])");
  static const platform::Regex afterAt(R"((\@)(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))");
  std::string result;
  for (const platform::Regex* pattern : {&squared, &round}) {
    if (!result.empty()) break;
    for (const auto& m : pattern->SearchAll(value))
      if (modDNSHelpers::IsRoutableIPAddress(m.groups[0])) result = modDNSHelpers::OnlyIPAddress(m.groups[0]);
  }
  if (result.empty()) {
    if (auto m = afterAt.Search(value); m && modDNSHelpers::IsRoutableIPAddress(m->groups.back()))
      result = m->groups.back();
  }
  return result;
}

std::string clsMessageParser::GetReceivedFor(const std::string& value) const {
  static const platform::Regex pattern("for (.*)");
  auto m = pattern.Search(value);
  if (!m) return {};
  std::string result = text::Trim(m->groups[1]);
  result = text::ReplaceAll(result, "<", "");
  return text::ReplaceAll(result, ">", "");
}
