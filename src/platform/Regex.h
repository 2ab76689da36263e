#pragma once
// Perl-style regular expressions on PCRE2. A pattern is compiled once and can be shared
// read-only between threads; every search uses its own match data. Matching ignores
// letter case and is greedy unless switched off. Match and depth limits keep a hostile
// text or pattern from hanging a thread; a limit never answers in a search's place: where
// one stops a search, a matcher that follows every path at once answers, or the search is
// not decided. A limit hit is logged.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct RegexMatch {
  // Group 0 is the whole match. A group that did not take part is empty with start npos.
  std::vector<std::string> groups;
  std::vector<size_t> starts;  // 0-based byte offsets into the searched text
  size_t end = 0;              // offset just behind the whole match

  size_t SubExpressionCount() const { return groups.size(); }
  const std::string& SubExpressionString(size_t i) const;
  size_t SubExpressionStart(size_t i) const { return i < starts.size() ? starts[i] : std::string::npos; }
};

struct RegexOptions {
  bool greedy = true;
  bool caseSensitive = false;
  bool multiline = false;  // ^ and $ at line ends
  bool dotAll = false;     // . matches line ends
  bool jit = false;        // compile to machine code for patterns searched very often
};

class Regex {
 public:
  Regex() = default;
  explicit Regex(std::string_view pattern, RegexOptions options = {});

  // Compiles `pattern`; false (and logged) when it does not compile. An empty pattern
  // compiles to a pattern that matches nothing.
  bool Compile(std::string_view pattern, RegexOptions options = {});
  bool Valid() const { return m_code != nullptr; }
  const std::string& Pattern() const { return m_pattern; }
  const std::string& CompileError() const { return m_error; }
  // Where in the pattern PCRE2 stopped reading it, when it does not compile.
  size_t CompileErrorOffset() const { return m_errorOffset; }
  const RegexOptions& Options() const { return m_options; }

  // Whether `pattern` (read with the default options) refers back to what a group matched
  // (\1, \k<name>, ...); false when it does not compile.
  static bool RefersBack(std::string_view pattern);

  // First match at or after byte offset `start`. Where a limit stops the search and the
  // matcher that follows every path at once does not find that there is none, the search is
  // not decided: it answers none and counts as refused (Deadline::TakeRefused).
  std::optional<RegexMatch> Search(std::string_view subject, size_t start = 0) const;
  // Whether there is a match; no group text is copied. Where a limit stops the search, the
  // matcher that follows every path at once answers; where it cannot either, the search is not
  // decided: false, and it counts as refused.
  bool Matches(std::string_view subject) const;

  // What a search found: a match, none, or not decided.
  enum class Found { kNone, kMatch, kNotDecided };
  // Whether `subject` holds a match, as a search without limits answers, and where it does the
  // text of one in `whole`: the first match as Search finds it, or, where a limit stopped that
  // search, the one the matcher that follows every path at once (PCRE2's DFA matcher, whose
  // cost grows with the text) finds: the longest of those that begin first. Not decided where
  // that matcher cannot decide as Regex does (regexforms::EveryPathAlike) or its own limits stop
  // it, or when the thread's search time is spent (which counts as refused). Nothing else is
  // noted: the caller says what its check makes of it.
  Found Find(std::string_view subject, std::string& whole) const;
  // The first match at or after `start` by backtracking alone, within the limits, and its text in
  // `whole`; where `anchored`, only a match that begins at `start`. Not decided where a limit stops
  // it or the thread's search time is spent (which counts as refused).
  Found Backtrack(std::string_view subject, size_t start, bool anchored, std::string& whole) const;
  // Every non-overlapping match from the start.
  std::vector<RegexMatch> SearchAll(std::string_view subject) const;
  // Replaces every match (`all`) or the first by `replacement`, in which \0..\9 and $0..$9
  // stand for groups.
  std::string Replace(std::string_view subject, std::string_view replacement, bool all = true) const;

  // Limits used by every search (tests lower them).
  static void SetLimits(unsigned matchLimit, unsigned depthLimit);

  // A time after which every search on this thread fails at once (counted as refused: not
  // decided), so that work bounded in time as a whole (the rating of one message) cannot run on.
  class Deadline {
   public:
    explicit Deadline(std::chrono::steady_clock::time_point until);
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // Whether a search on this thread was refused, or not decided, since the last call.
    static bool TakeRefused();
    static bool Passed();
    // The time of this thread's searches (the latest time point when none is set).
    static std::chrono::steady_clock::time_point Until();
    // Whether the time is spent, for a search of another kind: when it is, that search counts
    // as refused (TakeRefused tells).
    static bool Spent();
    // A search of another kind that could not be made (what it searches could not be had in
    // time): it counts as refused.
    static void Refuse();
    // How often the searches of this thread that follow every path have looked at the time:
    // once before each byte they read.
    static uint64_t Looks();

   private:
    std::chrono::steady_clock::time_point m_previous;
  };

 private:
  // How a search by backtracking ended: stopped by a limit (or another failure of PCRE2's), or
  // refused because the thread's search time is spent.
  enum class Attempt { kMatch, kNone, kStopped, kRefused };
  // The search itself; the groups are copied into `match` only when `groups` is set.
  Attempt Run(std::string_view subject, size_t start, bool groups, std::optional<RegexMatch>& match,
              bool anchored = false) const;
  // The answer of the matcher that follows every path at once, after a limit stopped the search
  // from `start`; the text of the match in `whole` where it is asked for. Logged.
  Found EveryPath(std::string_view subject, size_t start, std::string* whole) const;

  std::string m_pattern;
  std::string m_error;
  size_t m_errorOffset = 0;
  RegexOptions m_options;
  std::shared_ptr<void> m_code;  // pcre2_code_8
  bool m_empty = false;
  bool m_windowed = false;  // searched a window of starts at a time, the time looked at between windows
};

}  // namespace platform
