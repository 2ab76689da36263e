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

bool IsObfuscatedPhrase(const std::string& text, std::string& phrase) {
  if (text.size() < 2) return false;
  std::string t = text::Trim(text);
  phrase.clear();
  int capitals = 0;
  int smalls = 0;
  for (char c : t) {
    if (c >= 'A' && c <= 'Z') {
      phrase.push_back(' ');
      phrase.push_back(c);
      ++capitals;
    } else if (c >= 'a' && c <= 'z') {
      phrase.push_back(c);
      ++smalls;
    } else {
      return false;
    }
  }
  if (capitals == 0 || smalls == 0) return false;
  phrase = text::Trim(phrase);
  return text::Split(phrase, " ").size() >= 3;
}
}  // namespace modObfuscated
