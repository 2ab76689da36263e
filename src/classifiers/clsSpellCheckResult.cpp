/*
 * Cuts words out of one joined string by their end offsets.
 */
#include "classifiers/clsSpellCheckResult.h"

std::string_view clsSpellCheckResult::WordList::View(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= ends.size()) return {};
  // With ends {3, 7}, index 1 views letters 3 to 6.
  const size_t begin = index == 0 ? 0 : ends[static_cast<size_t>(index) - 1];
  return std::string_view(letters).substr(begin, ends[static_cast<size_t>(index)] - begin);
}

void clsSpellCheckResult::Clear() {
  m_good.Clear();
  m_bad.Clear();
}
