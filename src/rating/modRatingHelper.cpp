#include "rating/modRatingHelper.h"

#include <mutex>

#include "platform/MailMessage.h"
#include "platform/Text.h"

namespace modRatingHelper {

namespace {

constexpr size_t kLineWidth = 58;

std::mutex g_handOverMutex;
MessageStoreHandOver g_handOver;

}  // namespace

std::string FormatHeaderFixedLength(const std::string& line) {
  std::string out = line.substr(0, std::min(line.size(), kLineWidth));
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
    else if (b >= 0x80) c = '?';
  }
  out.resize(kLineWidth, ' ');
  out += "\r\n";
  return out;
}

bool MarkedAsSpam(const std::string& text) { return text::Contains(text, "X-BRISKO-RATING: SPAM"); }
bool MarkedAsHam(const std::string& text) { return text::Contains(text, "X-BRISKO-RATING: HAM"); }
bool MarkedAsCountryFault(const std::string& text) {
  return text::Contains(text, "X-BRISKO-REASON: Country fault");
}

bool ValidateMessage(const std::string& raw) {
  if (raw.find("\r\n\r\n") == std::string::npos) return false;
  platform::MailMessage message(raw);
  return message.HeaderCount() >= 3;
}

bool HasBody(const std::string& raw) {
  const size_t mark = raw.find("\r\n\r\n");
  if (mark == std::string::npos) return false;
  return !text::Trim(std::string_view(raw).substr(mark + 1)).empty();
}

void InstallMessageStoreHandOver(MessageStoreHandOver handOver) {
  std::lock_guard lock(g_handOverMutex);
  g_handOver = std::move(handOver);
}

// Stand-in until the pipeline lands: every message is a ham without a reason.
std::string RateEmail(const std::string& raw, bool verbose) {
  (void)raw;
  if (verbose) return "Brisko rates this message as ham, ";
  return FormatHeaderFixedLength("X-BRISKO-RATING: HAM") + FormatHeaderFixedLength("X-BRISKO-REASON: ");
}

}  // namespace modRatingHelper
