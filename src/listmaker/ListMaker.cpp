#include "listmaker/ListMaker.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <istream>
#include <iterator>
#include <mutex>
#include <ostream>

#include "platform/Diagnostics.h"
#include "platform/RegexSet.h"
#include "platform/Text.h"

namespace listmaker {
namespace {

constexpr std::string_view kRequestMark = "lists request 2\n";
// A line of the report: a log line is cut well below it.
constexpr size_t kLongestLine = 16 * 1024;
constexpr size_t kLongestLogLine = 4 * 1024;

using text::PutU64;
using text::TakeU64;

// A log line as one line of the report.
std::string OneLine(std::string text) {
  if (text.size() > kLongestLogLine) text.resize(kLongestLogLine);
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

template <typename T>
bool Number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

platform::ChildProcess::Limits DefaultLimits() {
  platform::ChildProcess::Limits limits;
  limits.niceness = 19;
  limits.addressSpace = std::max<uint64_t>(uint64_t{1} << 30, platform::PhysicalMemory() / 2);
  return limits;
}

namespace {
void PutTexts(std::string& out, const std::vector<std::string>& texts) {
  PutU64(out, texts.size());
  for (const std::string& text : texts) {
    PutU64(out, text.size());
    out += text;
  }
}

// Every count is checked against the bytes left: a count never makes room for more.
bool TakeTexts(std::string_view& in, std::vector<std::string>& texts) {
  uint64_t count = 0;
  if (!TakeU64(in, count) || count > in.size() / 8) return false;
  texts.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t length = 0;
    if (!TakeU64(in, length) || length > in.size()) return false;
    texts.emplace_back(in.substr(0, length));
    in.remove_prefix(length);
  }
  return true;
}
}  // namespace

std::string Encode(const Request& request, const std::vector<std::string>& compileAgain) {
  std::string out(kRequestMark);
  PutU64(out, request.size());
  for (const auto& list : request) PutTexts(out, list);
  PutTexts(out, compileAgain);
  return out;
}

std::optional<Request> Decode(std::string_view in, std::vector<std::string>* compileAgain) {
  if (in.substr(0, kRequestMark.size()) != kRequestMark) return std::nullopt;
  in.remove_prefix(kRequestMark.size());
  uint64_t lists = 0;
  if (!TakeU64(in, lists) || lists > in.size() / 8) return std::nullopt;
  Request request(lists);
  for (auto& list : request)
    if (!TakeTexts(in, list)) return std::nullopt;
  std::vector<std::string> again;
  if (!TakeTexts(in, again) || !in.empty()) return std::nullopt;
  if (compileAgain) *compileAgain = std::move(again);
  return request;
}

int Run(std::istream& in, std::ostream& out, const std::filesystem::path& file, bool oneAtATime) {
  std::mutex outLock;
  auto say = [&](const std::string& line) {
    std::lock_guard hold(outLock);
    out << line << '\n' << std::flush;
  };
  // What the expression sets log (a piece compiled in parts, an expression searched on its own)
  // goes to the caller's log.
  platform::SetLogSink([&](const std::string& line) { say("log " + OneLine(line)); });
  struct Unhook {
    ~Unhook() { platform::SetLogSink(nullptr); }
  } unhook;
  try {
    std::vector<std::string> compileAgain;
    std::optional<Request> request;
    {
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      request = Decode(bytes, &compileAgain);
    }
    if (!request) {
      say("log The lists' make could not read what it was asked.");
      return 2;
    }
    platform::RegexSet::KeptPieces kept = platform::RegexSet::LoadPieces(file);
    for (const std::string& key : compileAgain) kept.erase(key);
    // The pieces go to the file as they are had, and leave this process's memory with it: what
    // it holds at once is one piece per compile under way, beside the pieces kept so far.
    platform::RegexSet::PieceFile out(file);
    bool written = true;
    size_t compiled = 0;
    for (size_t list = 0; list < request->size(); ++list) {
      std::vector<uint32_t> refused;
      const bool made = platform::RegexSet::MakePieces(
          (*request)[list], kept, nullptr,
          [&](const platform::RegexSet::PieceRef& piece) { written = out.Add(piece) && written; }, compiled,
          &refused, oneAtATime);
      if (!made) {
        say("log The lists' make found no room for a pass.");
        return 3;
      }
      for (uint32_t id : refused) say("refused " + std::to_string(list) + " " + std::to_string(id));
    }
    if ((compiled > 0 || !compileAgain.empty()) && !(written && out.Close())) {
      say("log The lists' make could not write " + file.string() + ".");
      return kCouldNotWrite;
    }
    say("made " + std::to_string(compiled));
    return 0;
  } catch (const std::exception& e) {
    say(std::string("log The lists' make failed: ") + OneLine(e.what()));
    return 5;
  }
}

namespace {

// One run of the program.
Outcome RunApart(const Request& request, const std::filesystem::path& file,
                 const platform::ChildProcess::Limits& limits, std::stop_token stop,
                 const std::function<void(const std::string&)>& log, const std::vector<std::string>& compileAgain,
                 const std::filesystem::path& program, bool oneAtATime, platform::ChildProcess::Ending& ending) {
  Outcome outcome;
  std::string error;
  std::vector<std::string> arguments;
  if (oneAtATime) arguments.push_back(kOneAtATime);
  arguments.push_back(file.string());
  const auto child = platform::ChildProcess::Start(program, arguments, limits, &error);
  if (!child) {
    outcome.failure = "could not be started (" + error + ")";
    return outcome;
  }
  log("The lists are made in process " + std::to_string(child->Id()) +
      (oneAtATime ? ", a compile at a time." : "."));
  std::stop_callback end(stop, [&] { child->Kill(); });
  // What it cannot take it reads as a cut request; its report says so.
  child->Send(Encode(request, compileAgain));
  child->EndInput();
  bool made = false;
  bool spoke = false;  // out of turn: a line it has no business saying
  while (const auto line = child->ReadLine(kLongestLine)) {
    const std::string_view text = *line;
    const size_t space = text.find(' ');
    const std::string_view word = text.substr(0, space), rest = space == std::string_view::npos ? "" : text.substr(space + 1);
    if (word == "log" && !made) {
      log(std::string(rest));
    } else if (word == "refused" && !made) {
      const size_t gap = rest.find(' ');
      Outcome::Refused refused;
      if (gap == std::string_view::npos || !Number(rest.substr(0, gap), refused.list) ||
          !Number(rest.substr(gap + 1), refused.id) || refused.list >= request.size() ||
          refused.id >= request[refused.list].size()) {
        spoke = true;
        break;
      }
      outcome.refused.push_back(refused);
    } else if (word == "made" && !made && Number(rest, outcome.compiled)) {
      made = true;
    } else {
      spoke = true;
      break;
    }
  }
  if (spoke) child->Kill();
  ending = child->Wait();
  outcome.stopped = stop.stop_requested();
  // Made only where it said so and then ended cleanly: a process that said it and crashed after
  // may have kept a file it did not finish.
  outcome.made = made && !spoke && ending.Clean() && !outcome.stopped;
  if (outcome.made) return outcome;
  outcome.refused.clear();
  if (outcome.stopped) outcome.failure = "stopped";
  else if (spoke) outcome.failure = "said what it was not asked";
  else if (ending.exited && ending.code == kCouldNotWrite) outcome.failure = "could not write " + file.string();
  else outcome.failure = ending.Text();
  return outcome;
}

}  // namespace

Outcome MakeApart(const Request& request, const std::filesystem::path& file,
                  const platform::ChildProcess::Limits& limits, std::stop_token stop,
                  const std::function<void(const std::string&)>& log, const std::vector<std::string>& compileAgain,
                  const std::filesystem::path& program) {
  platform::ChildProcess::Ending ending;
  Outcome outcome = RunApart(request, file, limits, stop, log, compileAgain, program, false, ending);
  if (outcome.made || outcome.stopped || !ending.Crashed()) return outcome;
  log("The lists' make crashed (" + outcome.failure + "); it is run again, a compile at a time.");
  return RunApart(request, file, limits, stop, log, compileAgain, program, true, ending);
}

}  // namespace listmaker
