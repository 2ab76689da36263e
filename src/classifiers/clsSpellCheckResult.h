#pragma once
// The words of a spell-checked text: known (good) and unknown (bad), in text order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class clsSpellCheckResult {
 public:
  // Index of the last word; -1 when there is none.
  int32_t GoodWords() const { return m_good.Last(); }
  int32_t BadWords() const { return m_bad.Last(); }
  void AddGood(std::string_view word) { m_good.Add(word); }
  void AddBad(std::string_view word) { m_bad.Add(word); }
  void Clear();
  // "" for an index out of range.
  std::string GoodWord(int32_t index) const { return m_good.At(index); }
  std::string BadWord(int32_t index) const { return m_bad.At(index); }
  // The same without a copy; valid until the next word is added or the list is cleared.
  std::string_view GoodWordView(int32_t index) const { return m_good.View(index); }
  std::string_view BadWordView(int32_t index) const { return m_bad.View(index); }

 private:
  // The words back to back in one text, with where each ends: the words of a long body
  // cost their letters, not a string each.
  struct WordList {
    std::string letters;
    std::vector<size_t> ends;
    int32_t Last() const { return static_cast<int32_t>(ends.size()) - 1; }
    void Add(std::string_view word) {
      letters.append(word);
      ends.push_back(letters.size());
    }
    std::string At(int32_t index) const { return std::string(View(index)); }
    std::string_view View(int32_t index) const;
    void Clear() {
      letters.clear();
      ends.clear();
    }
  };
  WordList m_good;
  WordList m_bad;
};
