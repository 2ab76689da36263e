#include "parsing/modURLHelpers.h"

#include "dns/modDNSHelpers.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace modURLHelpers {
namespace {

constexpr int32_t kAdvertisedURL = 7;

void AddRecord(std::vector<clsSpamvertizedURL>& list, const std::string& fullURL, const std::string& domain) {
  clsSpamvertizedURL record;
  record.FullURL(fullURL);
  record.Domain(domain);
  record.Type(kAdvertisedURL);
  if (!IsCopyInArray(list, record)) list.push_back(std::move(record));
}

std::string OneLine(const std::string& body) {
  std::string t = text::ReplaceAll(text::Lower(body), "\n", " ");
  return text::ReplaceAll(t, "\r", " ");
}

}  // namespace

std::vector<clsSpamvertizedURL> FindURLs(const platform::MailMessage& message) {
  std::vector<clsSpamvertizedURL> result;

  const std::string plain = OneLine(message.BodyPlainText());
  static const platform::Regex scheme(R"((ftp|http|https)://[A-Za-z0-9_\.\-\%\*]*)");
  static const platform::Regex www(R"(www.[A-Za-z0-9_\.\-]*)");
  for (const platform::Regex* pattern : {&scheme, &www}) {
    for (const auto& m : pattern->SearchAll(plain)) {
      std::string fullURL = FilterURL(m.groups[0]);
      AddRecord(result, fullURL, modDNSHelpers::GetDomain(fullURL));
    }
  }

  const std::string html = text::ReplaceAll(OneLine(message.BodyHTML()), "=2E", ".");
  static const platform::Regex link(R"(<a (.*?)>(.*?)</a>)");
  for (const auto& m : link.SearchAll(html)) {
    if (text::Trim(m.groups[2]).empty()) continue;
    std::string address = FilterURL(text::Trim(m.groups[1]));
    std::string domain = modDNSHelpers::GetDomain(address);
    if (domain.empty()) continue;
    AddRecord(result, address, domain);
  }
  return result;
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
