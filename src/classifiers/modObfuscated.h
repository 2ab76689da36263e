#pragma once
// Look-alike expressions of listed spam words, and the splitting of run-together
// capitalised words into their pieces.
#include <string>
#include <string_view>

namespace modObfuscated {
// The expression that matches the word also when some letters are written with look-alike
// characters; "" for an empty or blank word.
std::string GenerateRegEx(const std::string& word);
// Whether a word-boundary anchor may stand next to the first character.
bool IsBoundaryCharacter(const std::string& character);
bool IsUppercaseLetter(const std::string& character);  // A-Z only
bool IsLowercaseLetter(const std::string& character);  // a-z only
// True for a word of letters cut into three or more pieces before its capitals
// ("GoodMorningWorld"); `phrase` then holds the pieces separated by blanks.
bool IsObfuscatedPhrase(std::string_view text, std::string& phrase);
}  // namespace modObfuscated
