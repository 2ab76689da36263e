#include "platform/RegexSet.h"

#include <hs/hs.h>
#include <openssl/evp.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>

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

// The key of a piece: what it was compiled from and with.
std::string KeyOf(const std::vector<std::string>& patterns, size_t first, size_t count) {
  std::string material = hs_version();
  PutU64(material, kFlags);
  for (size_t i = first; i < first + count; ++i) {
    PutU64(material, patterns[i].size());
    material += patterns[i];
  }
  const std::string digest = Sha256(material);
  return Hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Constructs read differently by the pass and by Regex, or that switch the pass to another
// reading of the text: their expressions are searched on their own.
bool PassCannotTake(const std::string& pattern) {
  if (pattern.find('\0') != std::string::npos) return true;
  if (pattern.find("(*") != std::string::npos) return true;  // control verbs, (*UTF)
  for (const char* escape : {"\\p", "\\P", "\\X", "\\C"}) {
    if (pattern.find(escape) != std::string::npos) return true;
  }
  return false;
}

bool PassTakes(const std::string& pattern) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_expression_info(pattern.c_str(), kFlags, &info, &error) != HS_SUCCESS) {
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
  for (uint32_t i = 0; i < count; ++i) {
    const std::string& p = patterns[first + i];
    if (p.empty()) continue;
    if (PassCannotTake(p)) piece->unsearched.push_back(i);
    else searched.push_back(i);
  }
  int refusals = 0;
  while (!searched.empty()) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags(searched.size(), kFlags);
    for (uint32_t i : searched) expressions.push_back(patterns[first + i].c_str());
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
        if (PassTakes(patterns[first + i])) kept.push_back(i);
        else piece->unsearched.push_back(i);
      }
      searched.swap(kept);
    }
  }
  std::sort(piece->unsearched.begin(), piece->unsearched.end());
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
  auto set = std::make_shared<RegexSet>();
  size_t first = 0;
  while (first < patterns.size()) {
    size_t count = 0;
    while (first + count < patterns.size()) {
      const uint64_t h = Fnv1a(patterns[first + count]);
      ++count;
      if (h % kCutEvery == 0 || count == kMostInAPiece) break;
    }
    const std::string key = KeyOf(patterns, first, count);
    PieceRef piece;
    if (auto it = kept.find(key); it != kept.end() && it->second && it->second->count == count) {
      piece = it->second;
    } else {
      if (stop && stop()) return nullptr;
      piece = CompilePiece(patterns, first, count, key);
      ++compiled;
    }
    for (uint32_t offset : piece->unsearched) set->m_unsearched.push_back(static_cast<uint32_t>(first) + offset);
    if (piece->db) {
      hs_scratch_t* scratch = set->m_scratch.get();
      if (hs_alloc_scratch(piece->db.get(), &scratch) != HS_SUCCESS) return nullptr;
      if (scratch != set->m_scratch.get()) {
        set->m_scratch.release();
        set->m_scratch.reset(scratch);
      }
    }
    set->m_pieces.push_back({std::move(piece), static_cast<uint32_t>(first)});
    first += count;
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
  for (const Placed& placed : m_pieces) pieces.emplace(placed.piece->key, placed.piece);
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
