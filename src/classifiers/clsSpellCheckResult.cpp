#include "classifiers/clsSpellCheckResult.h"

namespace {
std::string At(const std::vector<std::string>& list, int32_t index) {
  if (index < 0 || static_cast<size_t>(index) >= list.size()) return {};
  return list[static_cast<size_t>(index)];
}
}  // namespace

void clsSpellCheckResult::Clear() {
  m_strGoodWords.clear();
  m_strBadWords.clear();
}

std::string clsSpellCheckResult::GoodWord(int32_t index) const { return At(m_strGoodWords, index); }
std::string clsSpellCheckResult::BadWord(int32_t index) const { return At(m_strBadWords, index); }
