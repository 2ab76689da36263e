#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/Regex.h"

#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

#include "platform/Diagnostics.h"
#include "platform/RegexForms.h"

namespace platform {
namespace {
std::atomic<unsigned> g_matchLimit{1000000};
std::atomic<unsigned> g_depthLimit{10000};
const std::string kEmpty;
using TimePoint = std::chrono::steady_clock::time_point;
thread_local TimePoint t_deadline = TimePoint::max();
thread_local bool t_refused = false;

// Match data and context that the searches of one thread reuse.
constexpr uint32_t kThreadPairs = 32;
struct ThreadMatchData {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_match_data* Data() {
    if (!data) data = pcre2_match_data_create(kThreadPairs, nullptr);
    return data;
  }
  pcre2_match_context* Context() {
    if (!context) context = pcre2_match_context_create(nullptr);
    return context;
  }
  ~ThreadMatchData() {
    if (data) pcre2_match_data_free(data);
    if (context) pcre2_match_context_free(context);
  }
};
thread_local ThreadMatchData t_matchData;

uint32_t CompileFlags(const RegexOptions& options) {
  uint32_t flags = 0;
  if (!options.caseSensitive) flags |= PCRE2_CASELESS;
  if (!options.greedy) flags |= PCRE2_UNGREEDY;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotAll) flags |= PCRE2_DOTALL;
  return flags;
}

// Room for the matcher that follows every path: grown while a search needs more, to this much.
constexpr size_t kFirstWorkspace = 4096;
constexpr size_t kMostWorkspace = size_t{1} << 20;

// Bounds a search of a pattern that takes any text before the expression's own: the
// expression's matches may begin no later than `lastStart`. The thread's search time is looked
// at before each byte of that text: the work between two bytes is the pattern's, not the text's,
// so the search ends within a byte's work of its time (the coarse clock makes a look cheap).
struct StartBound {
  size_t lastStart = SIZE_MAX;
};
thread_local uint64_t t_looks = 0;
// The starts a search by backtracking tries at once: at first, and at most.
constexpr size_t kFirstWindow = 16;
constexpr size_t kMostWindow = size_t{1} << 16;
int BoundStarts(pcre2_callout_block* block, void* data) {
  auto* bound = static_cast<StartBound*>(data);
  ++t_looks;
  if (Regex::Deadline::Passed()) return PCRE2_ERROR_CALLOUT;
  return block->current_position >= bound->lastStart ? 1 : 0;  // no more text before a start
}

// A search with every path followed at once (PCRE2's DFA matcher), anchored at `from`: the
// first match to end where `shortest`, else the longest; `lastStart` bounds where the matches of
// a pattern that begins by taking any text (every start one of its paths) may begin.
struct EveryPathMatch {
  Regex::Found found = Regex::Found::kNotDecided;
  size_t end = 0;
};
EveryPathMatch FollowEveryPath(const pcre2_code* code, std::string_view subject, size_t from, bool shortest,
                               size_t lastStart = SIZE_MAX) {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, g_matchLimit.load());
  pcre2_set_depth_limit(context, g_depthLimit.load());
  StartBound bound{lastStart};
  pcre2_set_callout(context, BoundStarts, &bound);
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  std::vector<int> workspace(kFirstWorkspace);
  int rc = 0;
  for (;;) {
    rc = pcre2_dfa_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                         PCRE2_ANCHORED | (shortest ? PCRE2_DFA_SHORTEST : 0), data, context, workspace.data(),
                         workspace.size());
    if (rc != PCRE2_ERROR_DFA_WSSIZE || workspace.size() >= kMostWorkspace) break;
    workspace.resize(workspace.size() * 4);
  }
  EveryPathMatch match;
  if (rc >= 0) {  // 0: more matches than the match data holds, the longest first
    match.found = Regex::Found::kMatch;
    match.end = pcre2_get_ovector_pointer(data)[1];
  } else if (rc == PCRE2_ERROR_NOMATCH) {
    match.found = Regex::Found::kNone;
  }
  pcre2_match_data_free(data);
  pcre2_match_context_free(context);
  return match;
}
// The longest match of `pattern` that begins at `first`, by the matcher that follows every path:
// compiled with a callout before each of its items, so that the thread's time is looked at as it
// goes however long the match runs on (the any-text prefix that bounds the other searches' looks
// is not there).
EveryPathMatch LongestFrom(const std::string& pattern, uint32_t flags, std::string_view subject, size_t first) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags | PCRE2_AUTO_CALLOUT, &err, &offset, nullptr);
  if (code == nullptr) return {};
  const EveryPathMatch longest = FollowEveryPath(code, subject, first, false);
  pcre2_code_free(code);
  return longest;
}

// Where the matches of `code` (a pattern that begins by taking any text) that begin first do, in
// a search from `start` whose first match to end does at `end`: the least bound on the starts
// that leaves a match. A match mostly begins close before that end: the bound is looked for by
// halves in a window before it, which grows only while a match begins before the window, so that
// a search scans little more than the window. Where a search cannot say, the least bound found.
size_t FirstStart(const pcre2_code* code, std::string_view subject, size_t start, size_t end) {
  size_t last = end;  // a match begins at or before it
  for (size_t width = 64;; width *= 16) {
    const size_t from = end - std::min(width, end - start);
    size_t first = from;
    while (first < last) {
      const size_t mid = first + (last - first) / 2;
      const EveryPathMatch bounded = FollowEveryPath(code, subject, from, true, mid);
      if (bounded.found == Regex::Found::kMatch) last = mid;
      else if (bounded.found == Regex::Found::kNone) first = mid + 1;
      else return last;
    }
    if (from == start) return last;
    if (FollowEveryPath(code, subject, start, true, from - 1).found != Regex::Found::kMatch) return last;
    last = from - 1;
  }
}
}  // namespace

Regex::Deadline::Deadline(TimePoint until) : m_previous(t_deadline) { t_deadline = std::min(until, t_deadline); }
Regex::Deadline::~Deadline() { t_deadline = m_previous; }

bool Regex::Deadline::Passed() {
  if (t_deadline == TimePoint::max()) return false;
  // The coarse reading of the same clock costs a fraction of a fine one but lags by up to a
  // few milliseconds: it answers alone while the limit is clearly ahead.
  timespec coarse{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &coarse);
  const TimePoint now(std::chrono::seconds(coarse.tv_sec) + std::chrono::nanoseconds(coarse.tv_nsec));
  if (now + std::chrono::milliseconds(20) < t_deadline) return false;
  return std::chrono::steady_clock::now() >= t_deadline;
}

TimePoint Regex::Deadline::Until() { return t_deadline; }

bool Regex::Deadline::Spent() {
  if (!Passed()) return false;
  t_refused = true;
  return true;
}

void Regex::Deadline::Refuse() { t_refused = true; }

uint64_t Regex::Deadline::Looks() { return t_looks; }

bool Regex::Deadline::TakeRefused() { return std::exchange(t_refused, false); }

const std::string& RegexMatch::SubExpressionString(size_t i) const { return i < groups.size() ? groups[i] : kEmpty; }

void Regex::SetLimits(unsigned matchLimit, unsigned depthLimit) {
  g_matchLimit = matchLimit;
  g_depthLimit = depthLimit;
}

Regex::Regex(std::string_view pattern, RegexOptions options) { Compile(pattern, options); }

bool Regex::Compile(std::string_view pattern, RegexOptions options) {
  m_pattern = std::string(pattern);
  m_options = options;
  m_error.clear();
  m_errorOffset = 0;
  m_code.reset();
  m_empty = pattern.empty();
  if (m_empty) {
    // Matches nothing, but counts as a valid pattern.
    m_code = std::shared_ptr<void>(reinterpret_cast<void*>(1), [](void*) {});
    return true;
  }
  // A search's limit holds for each start it tries, not for the search: its starts are tried a
  // window at a time, the time looked at between windows. Not where \G would then mean a window's
  // start.
  m_windowed = pattern.find("\\G") == std::string_view::npos;
  const uint32_t flags = CompileFlags(options) | (m_windowed ? PCRE2_USE_OFFSET_LIMIT : 0);
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    m_error = reinterpret_cast<char*>(buf);
    m_errorOffset = offset;
    Log("Regex compile error at " + std::to_string(offset) + ": " + m_error + " in " + m_pattern);
    return false;
  }
  // Without JIT support the interpreter runs instead; the limits hold for both.
  if (options.jit) pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  m_code = std::shared_ptr<void>(code, [](void* p) { pcre2_code_free(static_cast<pcre2_code*>(p)); });
  return true;
}

bool Regex::RefersBack(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_CASELESS, &err, &offset, nullptr);
  if (code == nullptr) return false;
  uint32_t highest = 0;
  pcre2_pattern_info(code, PCRE2_INFO_BACKREFMAX, &highest);
  pcre2_code_free(code);
  return highest > 0;
}

std::optional<RegexMatch> Regex::Search(std::string_view subject, size_t start) const {
  std::optional<RegexMatch> match;
  if (Run(subject, start, true, match) == Attempt::kStopped && EveryPath(subject, start, nullptr) != Found::kNone)
    t_refused = true;  // no groups without backtracking: not decided
  return match;
}

bool Regex::Matches(std::string_view subject) const {
  std::optional<RegexMatch> match;
  if (Run(subject, 0, false, match) != Attempt::kStopped) return match.has_value();
  const Found found = EveryPath(subject, 0, nullptr);
  if (found == Found::kNotDecided) t_refused = true;
  return found == Found::kMatch;
}

Regex::Found Regex::Find(std::string_view subject, std::string& whole) const {
  std::optional<RegexMatch> match;
  switch (Run(subject, 0, true, match)) {
    case Attempt::kMatch:
      whole = match->SubExpressionString(0);
      return Found::kMatch;
    case Attempt::kNone:
      return Found::kNone;
    case Attempt::kRefused:
      return Found::kNotDecided;
    case Attempt::kStopped:
      break;
  }
  return EveryPath(subject, 0, &whole);
}

Regex::Found Regex::Backtrack(std::string_view subject, size_t start, bool anchored, std::string& whole) const {
  std::optional<RegexMatch> match;
  switch (Run(subject, start, true, match, anchored)) {
    case Attempt::kMatch:
      whole = match->SubExpressionString(0);
      return Found::kMatch;
    case Attempt::kNone:
      return Found::kNone;
    case Attempt::kRefused:
    case Attempt::kStopped:
      break;
  }
  return Found::kNotDecided;
}

Regex::Found Regex::EveryPath(std::string_view subject, size_t start, std::string* whole) const {
  auto log = [&](const char* outcome) { Log(std::string("Regex limit hit, ") + outcome + ": " + m_pattern.substr(0, 200)); };
  if (!regexforms::EveryPathAlike(m_pattern)) {
    log("not decided (no matcher without backtracking reads it alike)");
    return Found::kNotDecided;
  }
  // Any text, then the expression: every start is a path of one search, which so costs the
  // text once, not once per start; a callout before each byte of that text bounds the starts. A
  // quoted stretch left open is closed first; a # comment that takes the closing parenthesis
  // leaves it unbalanced, and so uncompiled.
  const std::string everyStart = "(?:(?C1)(?s:.))*?(?:" + m_pattern + "\\E)";
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(everyStart.data()), everyStart.size(),
                                   CompileFlags(m_options), &err, &offset, nullptr);
  if (code == nullptr) {
    log("not decided (no matcher without backtracking takes it)");
    return Found::kNotDecided;
  }
  const EveryPathMatch any = FollowEveryPath(code, subject, start, true);
  if (any.found == Found::kMatch && whole) {
    // The match that matcher finds searching from `start`: the longest of those that begin first.
    const size_t first = FirstStart(code, subject, start, any.end);
    const EveryPathMatch longest = LongestFrom(m_pattern, CompileFlags(m_options), subject, first);
    const size_t end = longest.found == Found::kMatch ? longest.end : std::max(first, any.end);
    *whole = std::string(subject.substr(first, end - first));
  }
  pcre2_code_free(code);
  if (any.found == Found::kNotDecided && Deadline::Passed()) t_refused = true;
  log(any.found == Found::kMatch  ? "a match without backtracking"
      : any.found == Found::kNone ? "no match without backtracking"
                                  : "not decided (the matcher without backtracking reached a limit)");
  return any.found;
}

Regex::Attempt Regex::Run(std::string_view subject, size_t start, bool copyGroups, std::optional<RegexMatch>& result,
                          bool anchored) const {
  if (!m_code || m_empty || start > subject.size()) return Attempt::kNone;
  if (Deadline::Passed()) {
    t_refused = true;
    return Attempt::kRefused;
  }
  auto* code = static_cast<pcre2_code*>(m_code.get());
  uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  // The thread's own match data, kept with the working memory PCRE2 grows in it, so that a
  // search allocates nothing; a pattern with more groups than it holds gets its own.
  ThreadMatchData& local = t_matchData;
  pcre2_match_data* own = captures + 1 > kThreadPairs ? pcre2_match_data_create_from_pattern(code, nullptr) : nullptr;
  pcre2_match_data* md = own ? own : local.Data();
  pcre2_match_context* mc = local.Context();
  pcre2_set_match_limit(mc, g_matchLimit.load());
  pcre2_set_depth_limit(mc, g_depthLimit.load());
  // The starts a window at a time: a window grows while its search is quick and shrinks while it
  // is slow, so that the time is looked at every few milliseconds of work however dear a start is.
  const bool windowed = m_windowed && !anchored;
  size_t from = start, window = kFirstWindow;
  int rc = PCRE2_ERROR_NOMATCH;
  for (;;) {
    const size_t last = windowed ? std::min(subject.size(), from + window - 1) : subject.size();
    pcre2_set_offset_limit(mc, windowed ? last : PCRE2_UNSET);
    const auto began = std::chrono::steady_clock::now();
    rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                     anchored ? PCRE2_ANCHORED : 0, md, mc);
    if (!windowed || rc != PCRE2_ERROR_NOMATCH || last >= subject.size()) break;
    const auto took = std::chrono::steady_clock::now() - began;
    if (took > std::chrono::milliseconds(2)) window = std::max<size_t>(1, window / 4);
    else if (took < std::chrono::microseconds(500)) window = std::min(kMostWindow, window * 2);
    ++t_looks;
    if (Deadline::Passed()) {
      if (own) pcre2_match_data_free(own);
      t_refused = true;
      return Attempt::kRefused;
    }
    from = last + 1;
  }
  pcre2_set_offset_limit(mc, PCRE2_UNSET);
  // A limit, or any other failure (no memory): never taken for no match.
  Attempt attempt = rc == PCRE2_ERROR_NOMATCH ? Attempt::kNone : Attempt::kStopped;
  if (rc > 0) {
    attempt = Attempt::kMatch;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    const uint32_t groups = captures;
    RegexMatch m;
    m.groups.resize(groups + 1);
    m.starts.assign(groups + 1, std::string::npos);
    for (uint32_t i = 0; copyGroups && i <= groups && static_cast<int>(i) < rc; ++i) {
      if (ov[2 * i] == PCRE2_UNSET) continue;
      m.starts[i] = ov[2 * i];
      m.groups[i] = std::string(subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
    }
    m.end = ov[1];
    result = std::move(m);
  }
  if (own) pcre2_match_data_free(own);
  return attempt;
}

std::vector<RegexMatch> Regex::SearchAll(std::string_view subject) const {
  std::vector<RegexMatch> all;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = Search(subject, pos);
    if (!m) break;
    size_t next = m->end > m->starts[0] ? m->end : m->end + 1;  // never loop on an empty match
    all.push_back(std::move(*m));
    pos = next;
  }
  return all;
}

std::string Regex::Replace(std::string_view subject, std::string_view replacement, bool all) const {
  std::string out;
  size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = Search(subject, pos);
    if (!m) break;
    out.append(subject.substr(pos, m->starts[0] - pos));
    for (size_t i = 0; i < replacement.size(); ++i) {
      char c = replacement[i];
      if ((c == '\\' || c == '$') && i + 1 < replacement.size() && replacement[i + 1] >= '0' && replacement[i + 1] <= '9') {
        out.append(m->SubExpressionString(static_cast<size_t>(replacement[i + 1] - '0')));
        ++i;
      } else {
        out.push_back(c);
      }
    }
    if (m->end == m->starts[0]) {  // empty match: keep one character and move on
      if (m->end < subject.size()) out.push_back(subject[m->end]);
      pos = m->end + 1;
    } else {
      pos = m->end;
    }
    if (!all) break;
  }
  if (pos < subject.size()) out.append(subject.substr(pos));
  return out;
}

}  // namespace platform
