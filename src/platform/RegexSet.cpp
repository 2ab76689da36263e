#include "platform/RegexSet.h"

#include <hs/hs.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/Cores.h"
#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/Regex.h"
#include "platform/RegexForms.h"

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

// The expressions of pieces not compiled yet, named by the literal text each requires: one
// Aho-Corasick pass over a text finds every such text in it, letter case aside. Made from
// 120,000 expressions in a fraction of a second, where the one-pass pieces take minutes.
class RegexSet::Prefilter {
 public:
  // `texts`: per text, the id of the expression that requires it (one of its texts).
  explicit Prefilter(std::vector<std::pair<std::string, uint32_t>> texts) {
    std::sort(texts.begin(), texts.end());
    // The trie, its nodes numbered as the sorted texts meet them: edges (parent, byte, child).
    struct Edge {
      uint32_t parent;
      unsigned char byte;
      uint32_t child;
    };
    std::vector<Edge> edges;
    std::vector<std::pair<uint32_t, uint32_t>> outputs;  // node, id
    std::vector<uint32_t> path{0};
    uint32_t nodes = 1;
    const std::string* previous = nullptr;
    for (const auto& [text, id] : texts) {
      size_t common = 0;
      if (previous)
        while (common < text.size() && common < previous->size() && (*previous)[common] == text[common]) ++common;
      path.resize(common + 1);
      for (size_t d = common; d < text.size(); ++d) {
        edges.push_back({path[d], static_cast<unsigned char>(text[d]), nodes});
        path.push_back(nodes++);
      }
      outputs.emplace_back(path[text.size()], id);
      previous = &text;
    }
    // Per node, its edges in byte order and its ids.
    m_firstEdge.assign(nodes + 1, 0);
    for (const Edge& e : edges) ++m_firstEdge[e.parent + 1];
    for (uint32_t n = 0; n < nodes; ++n) m_firstEdge[n + 1] += m_firstEdge[n];
    m_edgeByte.resize(edges.size());
    m_edgeTo.resize(edges.size());
    {
      std::vector<uint32_t> at(m_firstEdge.begin(), m_firstEdge.end() - 1);
      for (const Edge& e : edges) {
        m_edgeByte[at[e.parent]] = e.byte;
        m_edgeTo[at[e.parent]++] = e.child;
      }
    }
    std::sort(outputs.begin(), outputs.end());
    outputs.erase(std::unique(outputs.begin(), outputs.end()), outputs.end());
    m_firstId.assign(nodes + 1, 0);
    for (const auto& o : outputs) ++m_firstId[o.first + 1];
    for (uint32_t n = 0; n < nodes; ++n) m_firstId[n + 1] += m_firstId[n];
    m_ids.reserve(outputs.size());
    for (const auto& o : outputs) m_ids.push_back(o.second);
    m_ending.assign(nodes, kNone);
    for (uint32_t n = 0; n < nodes; ++n)
      if (m_firstId[n + 1] > m_firstId[n]) m_ending[n] = m_endings++;
    // Failure links breadth first: a node's is its longest proper suffix in the trie.
    m_root.fill(0);
    for (uint32_t e = m_firstEdge[0]; e < m_firstEdge[1]; ++e) m_root[m_edgeByte[e]] = m_edgeTo[e];
    m_fail.assign(nodes, 0);
    m_next.assign(nodes, kNone);
    std::vector<uint32_t> queue;
    queue.reserve(nodes);
    for (uint32_t e = m_firstEdge[0]; e < m_firstEdge[1]; ++e) queue.push_back(m_edgeTo[e]);
    for (size_t q = 0; q < queue.size(); ++q) {
      const uint32_t u = queue[q];
      const uint32_t f = m_fail[u];
      m_next[u] = m_ending[f] != kNone ? f : m_next[f];
      for (uint32_t e = m_firstEdge[u]; e < m_firstEdge[u + 1]; ++e) {
        const uint32_t v = m_edgeTo[e];
        m_fail[v] = Step(f, m_edgeByte[e]);
        queue.push_back(v);
      }
    }
  }

  // Adds the ids of the expressions whose text `subject` holds; false, with nothing added, when
  // the thread's search time is spent.
  bool Find(std::string_view subject, std::vector<uint32_t>& ids) const {
    const size_t before = ids.size();
    std::vector<bool> reported(m_endings, false);
    uint32_t node = 0;
    for (size_t i = 0; i < subject.size(); ++i) {
      if ((i & 0xffff) == 0xffff && Regex::Deadline::Spent()) {
        ids.resize(before);
        return false;
      }
      const unsigned char c = static_cast<unsigned char>(subject[i]);
      node = Step(node, c >= 'A' && c <= 'Z' ? c | 0x20 : c);
      for (uint32_t n = m_ending[node] != kNone ? node : m_next[node]; n != kNone; n = m_next[n]) {
        if (reported[m_ending[n]]) break;  // and every one behind it
        reported[m_ending[n]] = true;
        ids.insert(ids.end(), m_ids.begin() + m_firstId[n], m_ids.begin() + m_firstId[n + 1]);
      }
    }
    return true;
  }

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  uint32_t Child(uint32_t node, unsigned char c) const {
    if (node == 0) return m_root[c] != 0 ? m_root[c] : kNone;
    const auto first = m_edgeByte.begin() + m_firstEdge[node], last = m_edgeByte.begin() + m_firstEdge[node + 1];
    const auto at = std::lower_bound(first, last, c);
    return at != last && *at == c ? m_edgeTo[static_cast<size_t>(at - m_edgeByte.begin())] : kNone;
  }
  uint32_t Step(uint32_t node, unsigned char c) const {
    for (;;) {
      if (const uint32_t child = Child(node, c); child != kNone) return child;
      if (node == 0) return 0;
      node = m_fail[node];
    }
  }

  std::vector<uint32_t> m_firstEdge, m_edgeTo, m_fail, m_next, m_firstId, m_ids, m_ending;
  std::vector<unsigned char> m_edgeByte;
  std::array<uint32_t, 256> m_root{};
  uint32_t m_endings = 0;  // nodes where a text ends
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

// How expressions are given to the pass (PassCannotTake, regexforms::PassForm): a piece compiled
// by another way is compiled again.
constexpr std::string_view kFormVersion = "pass form 4";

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
    std::optional<std::string> form = PassCannotTake(p) ? std::nullopt : regexforms::PassForm(p);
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

// A piece that no pass searches: until it is compiled, its expressions are named by the text
// they require (RegexSet::Prefilter). It has no key, so it is never kept.
std::shared_ptr<RegexSet::Piece> UncompiledPiece(size_t count) {
  auto piece = std::make_shared<RegexSet::Piece>();
  piece->count = static_cast<uint32_t>(count);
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
  // The others are compiled on all cores but one, at a priority below the ratings', so that a
  // make does not take the processor from them; until they are, the text each of their expressions
  // requires names it (an expression that requires none is searched on its own).
  std::vector<size_t> missing;
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].piece) continue;
    if (compileUnless) missing.push_back(i);
    else places[i].piece = UncompiledPiece(places[i].count);
  }
  const bool whole = OnCoresButOne(
      missing.size(), compileUnless ? *compileUnless : std::function<bool()>(),
      [&](size_t n) {
        Place& place = places[missing[n]];
        place.piece = CompilePiece(patterns, place.first, place.count, place.key);
      },
      Priority::kBelowTheRatings);
  if (!whole) return nullptr;
  compiled += missing.size();

  auto set = std::make_shared<RegexSet>();
  std::vector<uint32_t> named;  // the expressions of uncompiled pieces
  for (Place& place : places) {
    for (uint32_t offset : place.piece->unsearched)
      set->m_unsearched.push_back(static_cast<uint32_t>(place.first) + offset);
    if (place.piece->key.empty()) {
      for (size_t id = place.first; id < place.first + place.count; ++id)
        if (!patterns[id].empty()) named.push_back(static_cast<uint32_t>(id));
    }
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
  if (!named.empty()) {
    constexpr size_t kBatch = 512;
    std::vector<std::vector<std::pair<std::string, uint32_t>>> texts((named.size() + kBatch - 1) / kBatch);
    std::vector<std::vector<uint32_t>> alone(texts.size());
    OnCoresButOne(texts.size(), nullptr, [&](size_t batch) {
      for (size_t k = batch * kBatch; k < std::min(named.size(), (batch + 1) * kBatch); ++k) {
        const auto required = regexforms::RequiredLiterals(patterns[named[k]]);
        if (required.empty()) alone[batch].push_back(named[k]);
        for (const std::string& text : required) texts[batch].emplace_back(text, named[k]);
      }
    });
    std::vector<std::pair<std::string, uint32_t>> all;
    for (size_t batch = 0; batch < texts.size(); ++batch) {
      all.insert(all.end(), std::make_move_iterator(texts[batch].begin()), std::make_move_iterator(texts[batch].end()));
      set->m_unsearched.insert(set->m_unsearched.end(), alone[batch].begin(), alone[batch].end());
    }
    if (!all.empty()) set->m_prefilter = std::make_shared<const Prefilter>(std::move(all));
    std::sort(set->m_unsearched.begin(), set->m_unsearched.end());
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
  if (m_prefilter && !m_prefilter->Find(subject, ids)) {
    ids.resize(before);
    return false;
  }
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
