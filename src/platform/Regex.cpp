#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/Regex.h"

#include <pcre2.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "platform/Diagnostics.h"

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
  m_code.reset();
  m_empty = pattern.empty();
  if (m_empty) {
    // Matches nothing, but counts as a valid pattern.
    m_code = std::shared_ptr<void>(reinterpret_cast<void*>(1), [](void*) {});
    return true;
  }
  uint32_t flags = 0;
  if (!options.caseSensitive) flags |= PCRE2_CASELESS;
  if (!options.greedy) flags |= PCRE2_UNGREEDY;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  if (options.dotAll) flags |= PCRE2_DOTALL;
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    m_error = reinterpret_cast<char*>(buf);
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
  return Run(subject, start, true);
}

bool Regex::Matches(std::string_view subject) const { return Run(subject, 0, false).has_value(); }

std::optional<RegexMatch> Regex::Run(std::string_view subject, size_t start, bool copyGroups) const {
  if (!m_code || m_empty || start > subject.size()) return std::nullopt;
  if (Deadline::Passed()) {
    t_refused = true;
    return std::nullopt;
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
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0, md, mc);
  std::optional<RegexMatch> result;
  if (rc > 0) {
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
  } else if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
             rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    Log("Regex limit hit, counted as no match: " + m_pattern.substr(0, 200));
  }
  if (own) pcre2_match_data_free(own);
  return result;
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
