#include "platform/RegexSet.h"

#include <hs/hs.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Cores.h"
#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/Regex.h"

namespace platform {

// Prefilter: a construct the pass cannot match exactly (a back reference, a lookaround) is
// widened rather than refused, as every candidate is confirmed anyway. Single match: an
// expression is reported once per text, however often it matches.
constexpr unsigned kFlags = HS_FLAG_CASELESS | HS_FLAG_PREFILTER | HS_FLAG_SINGLEMATCH;

class RegexSet::Piece {
 public:
  std::string key;
  uint32_t count = 0;                 // expressions, searched or not
  std::vector<uint32_t> unsearched;   // offsets within the piece
  std::shared_ptr<hs_database_t> db;  // null when it searches none
};

namespace {

// Pieces are cut after an expression whose hash falls on this mark: about 1,000 expressions a
// piece, never more than 4,000 (a piece's compile grows faster than its size).
constexpr uint64_t kCutEvery = 1024;
constexpr uint32_t kMostInAPiece = 4096;
// After this many expressions of a piece refused one by one, the rest are asked one by one
// before the next compile: a list full of such constructs compiles each piece a few times, not
// once per refusal.
constexpr int kRefusalsBeforeScreening = 4;

uint64_t Fnv1a(std::string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

std::string Hex(const unsigned char* bytes, size_t n) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), n);
}

void PutU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// How expressions are given to the pass (PassCannotTake, PassForm): a piece compiled by another
// way is compiled again.
constexpr std::string_view kFormVersion = "pass form 2";

// The key of a piece: what it was compiled from and with.
std::string KeyOf(const std::vector<std::string>& patterns, size_t first, size_t count) {
  std::string material = hs_version();
  material += kFormVersion;
  PutU64(material, kFlags);
  for (size_t i = first; i < first + count; ++i) {
    PutU64(material, patterns[i].size());
    material += patterns[i];
  }
  const std::string digest = Sha256(material);
  return Hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Constructs read differently by the pass and by Regex, or that switch the pass to another
// reading of the text: their expressions are searched on their own. So is an expression that
// refers back to a group: the pass stands the group's own expression in for the reference,
// which an assertion in the group ((\B)?viagra\1) makes miss what Regex matches.
bool PassCannotTake(const std::string& pattern) {
  if (pattern.find('\0') != std::string::npos) return true;
  if (pattern.find("(*") != std::string::npos) return true;  // control verbs, (*UTF)
  for (const char* escape : {"\\p", "\\P", "\\X", "\\C"}) {
    if (pattern.find(escape) != std::string::npos) return true;
  }
  return Regex::RefersBack(pattern);
}

// What the pass's compile of a repeat costs grows with the copies of its item that its bounds
// ask for ([a-z]{1,1000} costs some fifty times [a-z]{1,}); repeats within repeats multiply.
// Past this many copies, a repeat is given to the pass unbounded.
constexpr uint64_t kRepeatBudget = 32;

// Constructs after which this reading of an expression's syntax would not know where a class,
// a comment or a quoted stretch ends: such an expression is given to the pass as written.
bool ReadAsWritten(std::string_view pattern) {
  if (pattern.find("\\Q") != std::string_view::npos || pattern.find("(?#") != std::string_view::npos) return true;
  // An option setting that switches on extended syntax (blanks and # comments ignored).
  for (size_t at = pattern.find("(?"); at != std::string_view::npos; at = pattern.find("(?", at + 2)) {
    for (size_t i = at + 2; i < pattern.size(); ++i) {
      const char c = pattern[i];
      if (c == 'x') return true;
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '^')) break;
    }
  }
  return false;
}

// Whether the text from `i` is a repeat's bounds as PCRE2 reads them ({n}, {n,} or {n,m}); the
// bounds (m none for {n,}) and where they end.
bool RepeatBounds(std::string_view p, size_t i, uint64_t& low, std::optional<uint64_t>& high, size_t& end) {
  auto number = [&](size_t& at, uint64_t& value) {
    const size_t from = at;
    value = 0;
    while (at < p.size() && p[at] >= '0' && p[at] <= '9') {
      value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(p[at] - '0'), UINT32_MAX);
      ++at;
    }
    return at > from;
  };
  size_t at = i + 1;
  if (!number(at, low)) return false;
  high = low;
  if (at < p.size() && p[at] == ',') {
    ++at;
    uint64_t m = 0;
    high = number(at, m) ? std::optional<uint64_t>(m) : std::nullopt;
  }
  if (at >= p.size() || p[at] != '}') return false;
  end = at + 1;
  return true;
}

// Where the escape that begins at `i` ends: "\c" takes one more character, and "\x{...}",
// "\o{...}", "\N{...}", "\g{...}" and the like their braces.
size_t PastEscape(std::string_view p, size_t i) {
  if (i + 1 >= p.size()) return p.size();
  const char c = p[i + 1];
  if (c == 'c') return std::min(p.size(), i + 3);
  if (i + 2 < p.size() && std::string_view("xoNgkpP").find(c) != std::string_view::npos) {
    const char open = p[i + 2];
    const char close = open == '{' ? '}' : open == '<' ? '>' : open == '\'' ? '\'' : '\0';
    if (close != '\0') {
      const size_t end = p.find(close, i + 3);
      return end == std::string_view::npos ? p.size() : end + 1;
    }
  }
  return i + 2;
}

// Where the class that opens at `i` ends (behind its "]"), as PCRE2 reads a class: a "]" first
// is a member, an escape takes what it takes outside (\c]), a POSIX name ([:alpha:]) holds its
// own "]".
size_t PastClass(std::string_view p, size_t i) {
  size_t at = i + 1;
  if (at < p.size() && p[at] == '^') ++at;
  if (at < p.size() && p[at] == ']') ++at;
  while (at < p.size()) {
    const char c = p[at];
    if (c == '\\') {
      at = PastEscape(p, at);
    } else if (c == '[' && at + 1 < p.size() && (p[at + 1] == ':' || p[at + 1] == '.' || p[at + 1] == '=')) {
      // A POSIX name only when its terminator comes before any "]" or "[" + terminator.
      const char terminator = p[at + 1];
      size_t k = at + 2;
      bool name = false;
      for (; k < p.size(); ++k) {
        if (p[k] == '\\' && k + 1 < p.size() && (p[k + 1] == ']' || p[k + 1] == '\\')) ++k;
        else if ((p[k] == '[' && k + 1 < p.size() && p[k + 1] == terminator) || p[k] == ']') break;
        else if (p[k] == terminator && k + 1 < p.size() && p[k + 1] == ']') {
          name = true;
          break;
        }
      }
      at = name ? k + 2 : at + 1;
    } else if (c == ']') {
      return at + 1;
    } else {
      ++at;
    }
  }
  return p.size();
}

// The form of an expression that the pass is given. The pass names candidates that Regex then
// confirms, so the form may match more than the expression, never less: a repeat past its budget
// loses its upper bound (and a lower bound past it becomes 1), and word boundaries, whose
// checks cost the pass most within long alternations, are left out. None when the expression
// would cost more than its budget and cannot be rewritten: it is searched on its own.
std::optional<std::string> FormForThePass(const std::string& pattern) {
  if (ReadAsWritten(pattern)) {
    // Unread, its costly constructs cannot be told apart from text: where it may hold one, it
    // is searched on its own.
    const bool mayCost = pattern.find("\\b") != std::string::npos || pattern.find("\\B") != std::string::npos ||
                         std::any_of(pattern.begin(), pattern.end(), [](char c) { return c == '{'; });
    if (mayCost) return std::nullopt;
    return pattern;
  }
  std::string out;
  out.reserve(pattern.size());
  // Per open group, the most copies any item in it makes; the copies of the last item.
  std::vector<uint64_t> groups{1};
  uint64_t last = 0;
  auto item = [&](uint64_t copies) {
    last = copies;
    groups.back() = std::max(groups.back(), copies);
  };
  const std::string_view p(pattern);
  for (size_t i = 0; i < p.size();) {
    const char c = p[i];
    if (c == '\\') {
      const size_t end = PastEscape(p, i);
      if (end == i + 2 && (p[i + 1] == 'b' || p[i + 1] == 'B')) out += "(?:)";
      else out.append(p.substr(i, end - i));
      item(1);
      i = end;
    } else if (c == '[') {
      const size_t end = PastClass(p, i);
      out.append(p.substr(i, end - i));
      item(1);
      i = end;
    } else if (c == '(') {
      out += c;
      groups.push_back(1);
      last = 0;
      ++i;
    } else if (c == ')') {
      out += c;
      const uint64_t inner = groups.back();
      if (groups.size() > 1) groups.pop_back();
      item(inner);
      ++i;
    } else if (c == '{') {
      uint64_t low = 0;
      std::optional<uint64_t> high;
      size_t end = 0;
      if (last == 0 || !RepeatBounds(p, i, low, high, end)) {
        out += c;
        item(1);
        ++i;
        continue;
      }
      const uint64_t made = std::max<uint64_t>(low, high.value_or(low)) * last;
      if (made <= kRepeatBudget) {
        out.append(p.substr(i, end - i));
        groups.back() = std::max(groups.back(), made);
      } else {
        // Unbounded, and neither lazy nor possessive: it then matches whatever they match.
        out += low == 0 ? "{0,}" : "{1,}";
        if (end < p.size() && (p[end] == '?' || p[end] == '+')) ++end;
      }
      last = 0;
      i = end;
    } else if (c == '*' || c == '+' || c == '?' || c == '|') {
      out += c;
      last = 0;
      ++i;
    } else {
      out += c;
      item(1);
      ++i;
    }
  }
  return out;
}

bool PassTakes(const std::string& form) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_expression_info(form.c_str(), kFlags, &info, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return false;
  }
  const bool takes = info->min_width > 0;
  free(info);
  return takes;
}

std::shared_ptr<hs_database_t> Owned(hs_database_t* db) {
  return std::shared_ptr<hs_database_t>(db, [](hs_database_t* d) { hs_free_database(d); });
}

// Compiles the expressions [first, first + count) of `patterns`, whose key is `key`.
std::shared_ptr<RegexSet::Piece> CompilePiece(const std::vector<std::string>& patterns, size_t first, size_t count,
                                              const std::string& key) {
  auto piece = std::make_shared<RegexSet::Piece>();
  piece->key = key;
  piece->count = static_cast<uint32_t>(count);
  std::vector<uint32_t> searched;  // offsets
  std::vector<std::string> forms(count);
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& p = patterns[first + i];
    if (p.empty()) continue;
    std::optional<std::string> form = PassCannotTake(p) ? std::nullopt : FormForThePass(p);
    if (!form) {
      piece->unsearched.push_back(i);
      continue;
    }
    forms[i] = std::move(*form);
    searched.push_back(i);
  }
  int refusals = 0;
  while (!searched.empty()) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags(searched.size(), kFlags);
    for (uint32_t i : searched) expressions.push_back(forms[i].c_str());
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(expressions.data(), flags.data(), searched.data(), static_cast<unsigned>(searched.size()),
                         HS_MODE_BLOCK, nullptr, &db, &error) == HS_SUCCESS) {
      piece->db = Owned(db);
      break;
    }
    const int refused = error->expression;
    const std::string why = error->message;
    hs_free_compile_error(error);
    if (refused < 0 || static_cast<size_t>(refused) >= searched.size()) {
      // The piece as a whole could not be made (too large, out of memory): each of its
      // expressions is searched on its own, as before there was a pass.
      Log("Expression set: a piece of " + std::to_string(searched.size()) + " could not be compiled (" + why +
          "), its expressions are searched one by one.");
      piece->unsearched.insert(piece->unsearched.end(), searched.begin(), searched.end());
      searched.clear();
      break;
    }
    piece->unsearched.push_back(searched[refused]);
    searched.erase(searched.begin() + refused);
    if (++refusals == kRefusalsBeforeScreening) {
      std::vector<uint32_t> kept;
      for (uint32_t i : searched) {
        if (PassTakes(forms[i])) kept.push_back(i);
        else piece->unsearched.push_back(i);
      }
      searched.swap(kept);
    }
  }
  std::sort(piece->unsearched.begin(), piece->unsearched.end());
  return piece;
}

// A piece that no pass searches: until it is compiled, each of its expressions is searched on
// its own. It has no key, so it is never kept.
std::shared_ptr<RegexSet::Piece> UncompiledPiece(const std::vector<std::string>& patterns, size_t first, size_t count) {
  auto piece = std::make_shared<RegexSet::Piece>();
  piece->count = static_cast<uint32_t>(count);
  for (uint32_t i = 0; i < count; ++i)
    if (!patterns[first + i].empty()) piece->unsearched.push_back(i);
  return piece;
}

struct Found {
  std::vector<uint32_t>* ids;
  uint32_t first;
};

int OnMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
  auto* found = static_cast<Found*>(context);
  found->ids->push_back(found->first + id);
  return 0;
}

constexpr std::string_view kFileMark = "expression pieces 1\n";

bool Take(std::string_view& in, void* out, size_t n) {
  if (in.size() < n) return false;
  std::memcpy(out, in.data(), n);
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::optional<std::string> RegexSet::PassForm(const std::string& pattern) { return FormForThePass(pattern); }

std::shared_ptr<const RegexSet> RegexSet::Make(const std::vector<std::string>& patterns, const KeptPieces& kept,
                                               const std::function<bool()>& stop, size_t& compiled) {
  return Assemble(patterns, kept, &stop, compiled);
}

std::shared_ptr<const RegexSet> RegexSet::FromKept(const std::vector<std::string>& patterns, const KeptPieces& kept) {
  size_t compiled = 0;
  return Assemble(patterns, kept, nullptr, compiled);
}

std::shared_ptr<const RegexSet> RegexSet::Assemble(const std::vector<std::string>& patterns, const KeptPieces& kept,
                                                   const std::function<bool()>* compileUnless, size_t& compiled) {
  // The pieces' places, and those kept from before.
  struct Place {
    size_t first = 0, count = 0;
    std::string key;
    PieceRef piece;
  };
  std::vector<Place> places;
  for (size_t first = 0; first < patterns.size();) {
    size_t count = 0;
    while (first + count < patterns.size()) {
      const uint64_t h = Fnv1a(patterns[first + count]);
      ++count;
      if (h % kCutEvery == 0 || count == kMostInAPiece) break;
    }
    Place place{first, count, KeyOf(patterns, first, count), nullptr};
    if (auto it = kept.find(place.key); it != kept.end() && it->second && it->second->count == count)
      place.piece = it->second;
    places.push_back(std::move(place));
    first += count;
  }
  // The others are compiled on all cores but one, which stays with the relays: a list is made
  // sooner, and until it is its ratings search the expressions of these pieces one by one.
  std::vector<size_t> missing;
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].piece) continue;
    if (compileUnless) missing.push_back(i);
    else places[i].piece = UncompiledPiece(patterns, places[i].first, places[i].count);
  }
  const bool whole = OnCoresButOne(missing.size(), compileUnless ? *compileUnless : std::function<bool()>(), [&](size_t n) {
    Place& place = places[missing[n]];
    place.piece = CompilePiece(patterns, place.first, place.count, place.key);
  });
  if (!whole) return nullptr;
  compiled += missing.size();

  auto set = std::make_shared<RegexSet>();
  for (Place& place : places) {
    for (uint32_t offset : place.piece->unsearched)
      set->m_unsearched.push_back(static_cast<uint32_t>(place.first) + offset);
    if (place.piece->db) {
      hs_scratch_t* scratch = set->m_scratch.get();
      if (hs_alloc_scratch(place.piece->db.get(), &scratch) != HS_SUCCESS) return nullptr;
      if (scratch != set->m_scratch.get()) {
        set->m_scratch.release();
        set->m_scratch.reset(scratch);
      }
    }
    set->m_pieces.push_back({std::move(place.piece), static_cast<uint32_t>(place.first)});
  }
  return set;
}

bool RegexSet::Candidates(std::string_view subject, std::vector<uint32_t>& ids) const {
  const size_t before = ids.size();
  hs_scratch_t* scratch = TakeScratch();
  for (const Placed& placed : m_pieces) {
    if (!placed.piece->db) continue;
    if (Regex::Deadline::Spent()) {
      GiveBackScratch(scratch);
      ids.resize(before);
      return false;
    }
    Found found{&ids, placed.first};
    if (scratch == nullptr ||
        hs_scan(placed.piece->db.get(), subject.data(),
                static_cast<unsigned int>(std::min<size_t>(subject.size(), UINT32_MAX)), 0, scratch, OnMatch,
                &found) != HS_SUCCESS) {
      // Without room to search, every expression of the piece is a candidate.
      for (uint32_t i = 0; i < placed.piece->count; ++i) ids.push_back(placed.first + i);
    }
  }
  GiveBackScratch(scratch);
  std::sort(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end());
  ids.erase(std::unique(ids.begin() + static_cast<std::ptrdiff_t>(before), ids.end()), ids.end());
  return true;
}

void RegexSet::FreeScratch::operator()(hs_scratch* s) const { hs_free_scratch(s); }

RegexSet::~RegexSet() {
  for (hs_scratch_t* s : m_spare) hs_free_scratch(s);
}

hs_scratch_t* RegexSet::TakeScratch() const {
  if (!m_scratch) return nullptr;
  {
    std::lock_guard lock(m_spareMutex);
    if (!m_spare.empty()) {
      hs_scratch_t* s = m_spare.back();
      m_spare.pop_back();
      return s;
    }
  }
  hs_scratch_t* copy = nullptr;
  return hs_clone_scratch(m_scratch.get(), &copy) == HS_SUCCESS ? copy : nullptr;
}

void RegexSet::GiveBackScratch(hs_scratch_t* scratch) const {
  if (scratch == nullptr) return;
  std::lock_guard lock(m_spareMutex);
  m_spare.push_back(scratch);
}

void RegexSet::AddPieces(KeptPieces& pieces) const {
  for (const Placed& placed : m_pieces)
    if (!placed.piece->key.empty()) pieces.emplace(placed.piece->key, placed.piece);
}

// The file: a mark, then per piece its key, its count, its unsearched offsets and its
// database as the library serialises it; last, a digest of all before it.
bool RegexSet::SavePieces(const std::filesystem::path& file, const KeptPieces& pieces) {
  std::string out(kFileMark);
  for (const auto& [key, piece] : pieces) {
    if (!piece || key.size() != 64) continue;
    out += key;
    PutU64(out, piece->count);
    PutU64(out, piece->unsearched.size());
    for (uint32_t offset : piece->unsearched) PutU64(out, offset);
    char* bytes = nullptr;
    size_t length = 0;
    if (piece->db && hs_serialize_database(piece->db.get(), &bytes, &length) == HS_SUCCESS) {
      PutU64(out, length);
      out.append(bytes, length);
      free(bytes);
    } else {
      PutU64(out, 0);
    }
  }
  out += Sha256(out);
  const auto building = TemporaryNameBeside(file);
  if (!WriteFile(building, out) || ::rename(building.c_str(), file.c_str()) != 0) {
    std::error_code ec;
    std::filesystem::remove(building, ec);
    return false;
  }
  return true;
}

RegexSet::KeptPieces RegexSet::LoadPieces(const std::filesystem::path& file) {
  KeptPieces pieces;
  const auto content = ReadFile(file);
  if (!content || content->size() < kFileMark.size() + 32 || content->compare(0, kFileMark.size(), kFileMark) != 0)
    return pieces;
  std::string_view in(*content);
  const std::string_view digest = in.substr(in.size() - 32);
  in.remove_suffix(32);
  if (Sha256(in) != digest) return pieces;
  in.remove_prefix(kFileMark.size());
  auto u64 = [&](uint64_t& v) {
    unsigned char b[8];
    if (!Take(in, b, 8)) return false;
    v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return true;
  };
  while (!in.empty()) {
    auto piece = std::make_shared<Piece>();
    uint64_t count = 0, unsearched = 0, length = 0;
    if (in.size() < 64) return {};
    piece->key = std::string(in.substr(0, 64));
    in.remove_prefix(64);
    if (!u64(count) || !u64(unsearched) || count > kMostInAPiece || unsearched > count) return {};
    piece->count = static_cast<uint32_t>(count);
    for (uint64_t i = 0; i < unsearched; ++i) {
      uint64_t offset = 0;
      if (!u64(offset) || offset >= count) return {};
      piece->unsearched.push_back(static_cast<uint32_t>(offset));
    }
    if (!u64(length) || length > in.size()) return {};
    if (length > 0) {
      hs_database_t* db = nullptr;
      // A database of another version or processor is refused here: its piece is compiled again.
      if (hs_deserialize_database(in.data(), length, &db) != HS_SUCCESS) {
        in.remove_prefix(length);
        continue;
      }
      piece->db = Owned(db);
    }
    in.remove_prefix(length);
    pieces.emplace(piece->key, std::move(piece));
  }
  return pieces;
}

}  // namespace platform
