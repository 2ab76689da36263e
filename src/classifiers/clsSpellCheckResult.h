#pragma once
// The words of a spell-checked text: known (good) and unknown (bad), in text order.
#include <cstdint>
#include <string>
#include <vector>

class clsSpellCheckResult {
 public:
  // Index of the last word; -1 when there is none.
  int32_t GoodWords() const { return static_cast<int32_t>(m_strGoodWords.size()) - 1; }
  int32_t BadWords() const { return static_cast<int32_t>(m_strBadWords.size()) - 1; }
  void AddGood(std::string word) { m_strGoodWords.push_back(std::move(word)); }
  void AddBad(std::string word) { m_strBadWords.push_back(std::move(word)); }
  void Clear();
  // "" for an index out of range.
  std::string GoodWord(int32_t index) const;
  std::string BadWord(int32_t index) const;

 private:
  std::vector<std::string> m_strGoodWords;
  std::vector<std::string> m_strBadWords;
};
