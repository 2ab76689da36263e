/*
 * Carries a word with its weight, both set at construction and changed only by assigning a whole
 * pair.
 */
#pragma once
// One weighed word of a rating.
#include <string>

class clsRatingPair {
 public:
  clsRatingPair(std::string word, double weight) : m_strWord(std::move(word)), m_fWeight(weight) {}
  double Weight() const { return m_fWeight; }
  const std::string& Word() const { return m_strWord; }

 private:
  std::string m_strWord;
  double m_fWeight;
};
