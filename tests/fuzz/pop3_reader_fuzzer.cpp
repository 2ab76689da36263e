// Finds where a POP3 answer ends in arbitrary bytes fed in two pieces: the same end wherever
// the bytes are cut, never past what was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "relay/Pop3Reader.h"

namespace {

size_t Read(std::string_view input, size_t cut, int mode, bool& done) {
  Pop3Reader reader;
  if (mode == 2) reader.ExpectLines();
  else reader.Expect(mode == 1);
  size_t taken = reader.Feed(input.substr(0, cut));
  if (taken > cut) std::abort();
  if (!reader.Done()) {
    if (taken != cut) std::abort();
    taken += reader.Feed(input.substr(cut));
  }
  done = reader.Done();
  if (taken > input.size() || taken != reader.Read()) std::abort();
  return taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int mode = data[0] % 3;
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t cut = input.empty() ? 0 : data[1] % (input.size() + 1);
  bool doneWhole = false, doneCut = false;
  const size_t whole = Read(input, input.size(), mode, doneWhole);
  if (Read(input, cut, mode, doneCut) != whole || doneCut != doneWhole) std::abort();
  // An answer that ended, ended on a line end.
  if (doneWhole && (whole == 0 || input[whole - 1] != '\n')) std::abort();
  return 0;
}
