#include "classifiers/modObfuscated.h"

#include "platform/Text.h"

namespace modObfuscated {
namespace {
// The vertical bars inside the classes are members of the classes, as they always were.
const char* Replacement(char c) {
  switch (c) {
    case 'a': return "[a|@|4]";
    case 'd': return "[d|>]";
    case 'i': return R"([i|1|!|\|])";
    case 'l': return R"([l|1|!|\|])";
    case 'o': return "[o|0]";
    case 'w': return R"([w|\\\/\\\/]+)";
    case 'v': return R"([v|\\\/]+)";
    case 's': return "[s|$|5]";
    case 'x': return R"([\(\)]+)";
    case ' ': return R"(\s+)";
    default: return nullptr;
  }
}
}  // namespace

std::string GenerateRegEx(const std::string& word) {
  std::string w = text::Lower(text::Trim(word));
  if (w.empty()) return {};
  std::string result;
  for (char c : w) {
    const char* r = Replacement(c);
    if (r != nullptr) {
      result += r;
    } else {
      result.push_back(c);
    }
  }
  if (IsBoundaryCharacter(w.substr(0, 1))) result = "\\b" + result;
  if (IsBoundaryCharacter(w.substr(w.size() - 1))) result += "\\b";
  return result;
}

bool IsBoundaryCharacter(const std::string& character) {
  if (character.empty()) return false;
  switch (character[0]) {
    case 'a': case 'd': case 'i': case 's': case 'v': case 'w':
      return false;
    default:
      return true;
  }
}

bool IsUppercaseLetter(const std::string& character) {
  return !character.empty() && character[0] >= 'A' && character[0] <= 'Z';
}

bool IsLowercaseLetter(const std::string& character) {
  return !character.empty() && character[0] >= 'a' && character[0] <= 'z';
}

bool IsObfuscatedPhrase(std::string_view text, std::string& phrase) {
  if (text.size() < 2) return false;
  // Trimmed as text::Trim trims; every other character must be a letter, which most words
  // fail at once, before a phrase is built.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  int capitals = 0;
  int smalls = 0;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      ++capitals;
    } else if (c >= 'a' && c <= 'z') {
      ++smalls;
    } else {
      phrase.clear();
      return false;
    }
  }
  // A blank before every capital but a first one: the pieces are the capitals after the
  // first character, plus one.
  phrase.clear();
  phrase.reserve(text.size() + static_cast<size_t>(capitals));
  for (char c : text) {
    if (c >= 'A' && c <= 'Z' && !phrase.empty()) phrase.push_back(' ');
    phrase.push_back(c);
  }
  if (capitals == 0 || smalls == 0) return false;
  const int pieces = capitals - (text.front() >= 'A' && text.front() <= 'Z' ? 1 : 0) + 1;
  return pieces >= 3;
}
}  // namespace modObfuscated
