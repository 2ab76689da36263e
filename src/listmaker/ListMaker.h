#pragma once
// The lists' one-pass sets made in a process of their own, the program brisko-listmaker beside
// brisko. Their compile takes minutes and, for some expressions, much memory: apart, at the
// lowest priority and with its address space capped, it shares no lock and no allocator with
// the relays and the windows, and what it cannot do within its memory it refuses instead of
// taking the desktop's. It hands the compiled pieces over through the file that keeps them
// between runs (platform::RegexSet::SavePieces), which the caller reads as any other.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Process.h"

namespace listmaker {

// What a make is asked: per list, the expressions its set is made of (the patterns of
// platform::RegexSet::Make, position = id).
using Request = std::vector<std::vector<std::string>>;
// And the keys of pieces the file holds that are not to be taken (a database found not to be its
// piece's): compiled again.

inline constexpr const char* kProgram = "brisko-listmaker";

// The lowest priority, and half the machine's memory (1 GB at least).
platform::ChildProcess::Limits DefaultLimits();

struct Outcome {
  bool made = false;     // it ran through and ended cleanly: the file holds the pieces of every list
  std::string failure;   // else what happened ("could not be started (...)", "killed by signal 9 (Killed)",
                         // "could not write <file>")
  bool stopped = false;  // it was ended by the stop
  size_t compiled = 0;   // the pieces it compiled
  struct Refused {
    size_t list = 0;
    uint32_t id = 0;
  };
  // Expressions it could not compile within its memory, even alone: named by the texts they
  // require (searched on their own where they require none). The rest is made.
  std::vector<Refused> refused;
};

// Makes the pieces of the request's sets that `file` lacks (and those of `compileAgain`) in a
// process of its own, the program `program`, and keeps them all there; each line the make logs
// is handed to `log`. A stop ends the process at once. A process that crashes (the library's
// compile under a tight memory cap may) is run once more, a compile at a time, each with all the
// memory the cap leaves.
Outcome MakeApart(const Request& request, const std::filesystem::path& file,
                  const platform::ChildProcess::Limits& limits, std::stop_token stop,
                  const std::function<void(const std::string&)>& log,
                  const std::vector<std::string>& compileAgain = {},
                  const std::filesystem::path& program = platform::ProgramBeside(kProgram));

// The program's work: the request read from `in` to its end, the pieces `file` lacks compiled
// (`oneAtATime`: a compile at a time) and all of them kept there, a piece at a time, and on `out`
// a line per thing to tell: "log <text>", "refused <list> <id>", and last "made <pieces
// compiled>". Its exit status: 0 when it was made.
int Run(std::istream& in, std::ostream& out, const std::filesystem::path& file, bool oneAtATime = false);
// Its exit status where it could not write the file (a full disk).
inline constexpr int kCouldNotWrite = 4;
// The program's argument that asks for a compile at a time.
inline constexpr const char* kOneAtATime = "--one-at-a-time";

// The request as the program reads it.
std::string Encode(const Request& request, const std::vector<std::string>& compileAgain = {});
std::optional<Request> Decode(std::string_view bytes, std::vector<std::string>* compileAgain = nullptr);

}  // namespace listmaker
