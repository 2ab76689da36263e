#pragma once
// The lists' sets are made by brisko-listmaker at the lowest priority: on a busy machine it may
// wait minutes for a processor. A test that does not read what it makes ends it instead of
// waiting for it, as the quit does: the make then ends at once and keeps nothing.
#include <chrono>
#include <cstring>
#include <string>
#include <string_view>

#include "core/App.h"
#include "core/modSettings.h"
#include "platform/RegexSet.h"
#include "support/Patience.h"

namespace testsupport {

// Ends every make of the lists this process runs, as the quit does (stopped: not said as a
// failure, which a kill would be), and waits for the program's work to end; false when it has
// not ended within the patience.
inline bool EndListMakes() {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // A make asked for while another ran starts when that one ends: each is ended as it comes.
  while (!App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::milliseconds(20))) {
    modSettings::EndMakesApart();
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

// The bytes of a file of pieces that holds the databases of one piece under the key and count of
// another: what a file whose digest is right holds when another list's database stands under a
// key. Each given as a file SavePieces wrote of that piece alone.
inline std::string ForgedPieces(const std::string& keyOf, const std::string& databasesOf) {
  const size_t mark = std::string_view("expression pieces 3\n").size();
  auto skipOffsets = [](std::string_view& in) {
    uint64_t n = 0;
    std::memcpy(&n, in.data(), 8);
    in.remove_prefix(8 + 8 * n);
  };
  std::string out = keyOf.substr(0, mark + 64 + 8);  // the mark, the key and the count
  std::string_view other(databasesOf);
  other.remove_prefix(mark + 64 + 8);
  for (int k = 0; k < 3; ++k) skipOffsets(other);  // unsearched, exact, left to their texts
  out.append(24, '\0');                            // none of them
  other.remove_suffix(32);
  out += other;  // the other's databases
  out += platform::Sha256(out);
  return out;
}

}  // namespace testsupport
