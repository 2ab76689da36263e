#include "parsing/modURLHelpers.h"

#include <unordered_set>

#include "dns/modDNSHelpers.h"
#include "parsing/HtmlScan.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace modURLHelpers {
namespace {

constexpr int32_t kAdvertisedURL = 7;

// The records made so far, and their domains for the repeat test.
struct Records {
  std::vector<clsSpamvertizedURL> list;
  std::unordered_set<std::string, text::CaseInsensitiveHash, text::CaseInsensitiveEqual> domains;

  void Add(const std::string& fullURL, const std::string& domain) {
    if (!domains.insert(domain).second) return;
    clsSpamvertizedURL record;
    record.FullURL(fullURL);
    record.Domain(domain);
    record.Type(kAdvertisedURL);
    list.push_back(std::move(record));
  }
};

std::string OneLine(const std::string& body) {
  std::string t = text::ReplaceAll(text::Lower(body), "\n", " ");
  return text::ReplaceAll(t, "\r", " ");
}

}  // namespace

std::vector<clsSpamvertizedURL> FindURLs(const platform::MailMessage& message) {
  Records result;

  const std::string plain = OneLine(message.BodyPlainText());
  // Both start with fixed letters, so a failed start costs a few steps. The text is in lower
  // case, so letter case need not be ignored: the search for the next "w" then looks for one
  // letter, not for both cases through the rest of the text each time.
  constexpr platform::RegexOptions kLowerCase{.caseSensitive = true};
  static const platform::Regex scheme(R"((ftp|http|https)://[A-Za-z0-9_\.\-\%\*]*)", kLowerCase);
  static const platform::Regex www(R"(www.[A-Za-z0-9_\.\-]*)", kLowerCase);
  for (const platform::Regex* pattern : {&scheme, &www}) {
    size_t pos = 0;
    while (auto m = pattern->Search(plain, pos)) {
      std::string fullURL = FilterURL(m->groups[0]);
      result.Add(fullURL, modDNSHelpers::GetDomain(fullURL));
      if (m->end == m->starts[0]) break;  // cannot happen: a match holds its fixed letters
      pos = m->end;
    }
  }

  const std::string html = text::ReplaceAll(OneLine(message.BodyHTML()), "=2E", ".");
  size_t pos = 0;
  while (auto link = htmlscan::NextLink(html, pos, false)) {
    pos = link->end;
    if (text::Trim(link->text).empty()) continue;
    std::string address = FilterURL(text::Trim(link->attributes));
    std::string domain = modDNSHelpers::GetDomain(address);
    if (domain.empty()) continue;
    result.Add(address, domain);
  }
  return std::move(result.list);
}

std::string FilterURL(const std::string& value) {
  std::string t = text::ReplaceAll(value, "//", "~~");
  for (const char* piece : {"/", ">", "<", ",", ";", "?"}) t = text::ReplaceAll(t, piece, " ");
  t = text::ReplaceAll(t, "\"=", "");
  t = text::ReplaceAll(t, "=", "");
  t = text::ReplaceAll(t, "\"", " ");
  for (const char* piece : {"\r", "\n", "%", "*"}) t = text::ReplaceAll(t, piece, "");

  std::string result;
  for (const auto& word : text::Split(text::Trim(t), " ")) {
    if (text::Contains(word, "http:~~")) {
      result = text::ReplaceAll(word, "http:~~", "");
      break;
    }
    if (text::Contains(word, "https:~~")) {
      result = text::ReplaceAll(word, "https:~~", "");
      break;
    }
    if (text::Contains(word, "www.")) {
      result = word;
      break;
    }
  }
  return text::Trim(result);
}

bool IsCopyInArray(const std::vector<clsSpamvertizedURL>& list, const clsSpamvertizedURL& record) {
  for (const auto& known : list)
    if (text::Equal(known.Domain(), record.Domain())) return true;
  return false;
}

}  // namespace modURLHelpers
