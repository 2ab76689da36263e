#include "parsing/clsURIFinder.h"

#include <algorithm>

#include "dns/modDNSHelpers.h"
#include "platform/Text.h"

void clsURIFinder::Constructor() {}

namespace {

bool IsNameChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '_' || c == '-';
}

char Lowered(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool IsWordChar(char c) { return c != '-' && IsNameChar(c); }

// A bare name ending in one of five suffixes, as "[A-Za-z0-9_\-]+\.(com|org|net|biz|info)\b"
// finds it. Every start inside a run of name characters ends at the same place, so the
// leftmost match starts a run and one look at the run's end decides it: linear in the word.
std::optional<std::string_view> BareName(std::string_view word) {
  size_t i = 0;
  while (i < word.size()) {
    if (!IsNameChar(word[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < word.size() && IsNameChar(word[end])) ++end;
    if (end < word.size() && word[end] == '.') {
      for (std::string_view suffix : {"com", "org", "net", "biz", "info"}) {
        const size_t behind = end + 1 + suffix.size();
        if (behind > word.size() || !text::Equal(word.substr(end + 1, suffix.size()), suffix)) continue;
        if (behind < word.size() && IsWordChar(word[behind])) continue;
        return word.substr(i, behind - i);
      }
    }
    i = end;
  }
  return std::nullopt;
}

// The end of the run of "[A-Za-z0-9_.-]" characters that starts at `from`.
size_t AddressEnd(std::string_view word, size_t from) {
  while (from < word.size() && (IsNameChar(word[from]) || word[from] == '.')) ++from;
  return from;
}

// True when `s` starts with `prefix` (in lower case), letter case ignored.
bool HasPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (Lowered(s[i]) != prefix[i]) return false;
  return true;
}

std::string_view Trimmed(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t first = 0, last = s.size();
  while (first < last && blank(s[first])) ++first;
  while (last > first && blank(s[last - 1])) --last;
  return s.substr(first, last - first);
}

}  // namespace

bool clsURIFinder::IsURI(std::string_view word, std::string& address) {
  const std::string_view trimmed = Trimmed(word);
  if (trimmed.empty()) return false;
  // "(ftp|http|https)://" then the address characters, else "www" and any character but a
  // line end, then the address characters; letter case ignored. Scanned by hand: the finder
  // is asked once per word of a message.
  for (size_t p = 0; p < trimmed.size(); ++p) {
    const char c = Lowered(trimmed[p]);
    if (c != 'f' && c != 'h') continue;
    for (std::string_view scheme : {"ftp://", "http://", "https://"}) {
      if (HasPrefix(trimmed.substr(p), scheme)) {
        address = std::string(trimmed.substr(p, AddressEnd(trimmed, p + scheme.size()) - p));
        return true;
      }
    }
  }
  for (size_t p = 0; p + 4 <= trimmed.size(); ++p) {
    if (HasPrefix(trimmed.substr(p), "www") && trimmed[p + 3] != '\n') {
      address = std::string(trimmed.substr(p, AddressEnd(trimmed, p + 4) - p));
      return true;
    }
  }
  if (auto name = BareName(trimmed)) {
    address = std::string(*name);
    return true;
  }
  return false;
}

void clsURIFinder::Lock() {
  if (!m_mMutex) m_mMutex = std::make_unique<platform::NamedLock>("protectURIfinder");
  m_mMutex->Enter();
}

void clsURIFinder::Unlock() {
  if (m_mMutex && m_mMutex->Held()) m_mMutex->Leave();
}

void clsURIFinder::AddURI(const std::string& address) {
  std::string domain = modDNSHelpers::GetDomain(address);
  if (domain.empty()) return;
  auto keyOf = [this](size_t i) -> std::string_view { return m_strURIs[i]; };
  if (!m_index.Add(domain, m_strURIs.size(), keyOf)) {
    ++m_nUses[m_index.Find(domain, keyOf)];
    return;
  }
  m_strURIs.push_back(std::move(domain));
  m_nUses.push_back(1);
}

std::vector<std::string> clsURIFinder::MostUsedURIs(size_t limit) const {
  std::vector<size_t> order(m_strURIs.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  limit = std::min(limit, order.size());
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(limit), order.end(),
                    [this](size_t a, size_t b) { return m_nUses[a] != m_nUses[b] ? m_nUses[a] > m_nUses[b] : a < b; });
  std::vector<std::string> out;
  for (size_t i = 0; i < limit; ++i) out.push_back(m_strURIs[order[i]]);
  return out;
}

std::string clsURIFinder::URI(int32_t index) const {
  if (index < 0 || index >= static_cast<int32_t>(m_strURIs.size())) return {};
  return m_strURIs[static_cast<size_t>(index)];
}

bool clsURIFinder::Exists(const std::string& value) const {
  // A listed domain holds letters, digits, "-" and "." only: most addresses asked for hold a
  // "/" or ":" and are answered without hashing them.
  if (m_strURIs.empty()) return false;
  for (char c : value) {
    if (!IsNameChar(c) && c != '.') return false;
  }
  const size_t place = m_index.Find(value, [this](size_t i) -> std::string_view { return m_strURIs[i]; });
  if (place == KeyIndex::npos) return false;
  ++m_nUses[place];
  return true;
}
