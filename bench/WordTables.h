#pragma once
// Trained word tables for the benchmarks: 20,000 of the given words in each of GoodWords
// and BadWords with random weights from 1 to `maxWeight`, and the message totals.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/modDatabase.h"

namespace benchdata {

inline void FillWordTables(std::vector<std::string> words, int maxWeight, int totalMessages, std::mt19937& random) {
  auto brisko = modDatabase::OpenBriskoDatabase();
  brisko->Begin();
  std::uniform_int_distribution<int> weight(1, maxWeight);
  for (const char* table : {"GoodWords", "BadWords"}) {
    std::shuffle(words.begin(), words.end(), random);
    for (size_t i = 0; i < 20000 && i < words.size(); ++i)
      brisko->Execute(std::string("INSERT INTO ") + table + " (word, weight) VALUES (?, ?)", {words[i], weight(random)});
  }
  brisko->Execute("DELETE FROM TotalMessages");
  brisko->Execute("INSERT INTO TotalMessages VALUES (?, ?, ?)",
                  {totalMessages, totalMessages / 2, totalMessages / 2});
  brisko->Commit();
}

}  // namespace benchdata
