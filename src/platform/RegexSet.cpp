#include "platform/RegexSet.h"

#include <hs/hs.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "platform/Cores.h"
#include "platform/Diagnostics.h"
#include "platform/Folders.h"
#include "platform/Regex.h"
#include "platform/RegexForms.h"
#include "platform/Text.h"

namespace platform {

// An expression whose pass form is the expression itself is compiled as it stands: the pass then
// matches where, and only where, Regex does, and its match is the verdict. The others are given
// in prefilter mode: a construct the pass cannot match exactly (a back reference, a lookaround)
// or a costly one (a large bounded repeat) is widened rather than refused, and every candidate
// is confirmed. Single match: an expression is reported once per text, however often it matches.
constexpr unsigned kExactFlags = HS_FLAG_CASELESS | HS_FLAG_SINGLEMATCH;
constexpr unsigned kFlags = kExactFlags | HS_FLAG_PREFILTER;

class RegexSet::Piece {
 public:
  std::string key;
  uint32_t count = 0;                // expressions, searched or not
  std::vector<uint32_t> unsearched;  // offsets within the piece
  std::vector<uint32_t> exact;       // offsets of the expressions the pass holds exactly, ascending
  // Offsets of expressions that could not be compiled within the memory a make may take, even
  // alone: named by the texts they require (or searched on their own where they require none).
  std::vector<uint32_t> leftToTexts;
  // Each of some of its expressions, their ids their offsets: one, or more where the piece
  // could not be compiled whole; none when it searches none.
  std::vector<std::shared_ptr<hs_database_t>> dbs;

  // Per offset, whether the pass holds it exactly (made of `exact`).
  std::vector<bool> isExact;
  void Index() {
    isExact.assign(count, false);
    for (uint32_t offset : exact)
      if (offset < count) isExact[offset] = true;
  }
};

// The expressions of pieces not compiled yet, named by the literal texts each requires (one of
// them stands in every match), letter case aside. A text is indexed by its rarest window of
// kWindow bytes among the windows of all the texts (the whole of a shorter one): texts that
// share a start (every address of one link shortener) are told apart by what follows it, so
// that a message holding the start alone names none of them. A pass over a text looks up the
// window that ends at each byte in a table (a bit filter first, which spares most lookups); a
// window names its texts only where each stands whole around it. Made from 120,000
// expressions in a fraction of a second, where the one-pass pieces take minutes.
class RegexSet::Prefilter {
 public:
  static constexpr size_t kWindow = 8;

  // `texts`: in batches, per text the id of the expression that requires it (one of its texts);
  // lowercase.
  using Texts = std::vector<std::vector<std::pair<std::string, uint32_t>>>;
  explicit Prefilter(const Texts& texts) {
    TakeTexts(texts);
    ChooseWindows();
    IndexWindows();
  }

  // Adds the ids of the expressions one of whose texts `subject` holds; false, with nothing
  // added, when the thread's search time is spent.
  bool Find(std::string_view subject, std::vector<uint32_t>& ids) const {
    const size_t before = ids.size();
    std::vector<bool> named(m_texts.size() - 1, false);
    uint64_t last = 0;  // the last kWindow bytes, lowercase, the latest the lowest
    for (size_t i = 0; i < subject.size(); ++i) {
      if ((i & 0xffff) == 0xffff && Regex::Deadline::Spent()) {
        ids.resize(before);
        return false;
      }
      last = (last << 8) | Lower(static_cast<unsigned char>(subject[i]));
      for (const uint8_t length : m_lengths) {
        if (i + 1 < length) break;
        const uint64_t key = length == kWindow ? last : last & ((uint64_t{1} << (8 * length)) - 1);
        const uint64_t hash = Mix(key, length);
        const uint64_t bit = hash >> (64 - m_filterBits);
        if ((m_filter[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) continue;
        const Slot* slot = Find(key, length, hash);
        if (slot == nullptr) continue;
        for (uint32_t k = slot->first; k < slot->end; ++k) {
          const uint32_t t = m_outs[k];
          if (named[t] || !StandsWhole(subject, i + 1, t)) continue;
          named[t] = true;
          ids.insert(ids.end(), m_ids.begin() + m_texts[t].firstId, m_ids.begin() + m_texts[t + 1].firstId);
        }
      }
    }
    return true;
  }

  // The most texts one window stands for: what each place a message holds it costs a pass.
  size_t Busiest() const { return m_busiest; }

  // The index as bytes, and again of them: none where they do not hold an index whose every
  // place lies within it and whose ids lie below `expressions` (a damaged or forged file is
  // never read past what it holds).
  void Write(std::string& out) const;
  static std::shared_ptr<const Prefilter> Read(std::string_view& in, size_t expressions);

 private:
  Prefilter() = default;

  struct Text {
    uint32_t start = 0;    // in m_bytes
    uint32_t length = 0;
    uint32_t window = 0;   // where its window starts within it
    uint32_t firstId = 0;  // in m_ids; the next text's firstId ends them
  };
  // A window of the table: its bytes (the first the highest), its length (0: an empty slot),
  // and its texts, m_outs[first, end).
  struct Slot {
    uint64_t key = 0;
    uint32_t length = 0;
    uint32_t first = 0, end = 0;
  };

  static unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }
  static uint64_t Mix(uint64_t key, size_t length) {
    uint64_t h = (key ^ (uint64_t{length} << 59)) * 0x9E3779B97F4A7C15ull;
    return h ^ (h >> 31);
  }
  static int BitsFor(size_t count) {
    int bits = 10;
    while ((size_t{1} << bits) < count && bits < 30) ++bits;
    return bits;
  }
  std::string_view TextOf(uint32_t t) const { return std::string_view(m_bytes).substr(m_texts[t].start, m_texts[t].length); }
  size_t WindowLength(uint32_t t) const { return std::min<size_t>(kWindow, m_texts[t].length); }
  static uint64_t Key(std::string_view window) {
    uint64_t key = 0;
    for (unsigned char c : window) key = (key << 8) | c;
    return key;
  }
  uint64_t WindowKey(uint32_t t) const { return Key(TextOf(t).substr(m_texts[t].window, WindowLength(t))); }

  // Whether text `t`, whose window ends at `end` in `subject`, stands there whole.
  bool StandsWhole(std::string_view subject, size_t end, uint32_t t) const {
    const Text& text = m_texts[t];
    if (text.length <= kWindow) return true;  // the window is the text
    const size_t back = text.window + kWindow;
    if (end < back || end - back + text.length > subject.size()) return false;
    const size_t at = end - back;
    const std::string_view whole = TextOf(t);
    for (size_t k = 0; k < whole.size(); ++k) {
      if (Lower(static_cast<unsigned char>(subject[at + k])) != static_cast<unsigned char>(whole[k])) return false;
    }
    return true;
  }

  const Slot* Find(uint64_t key, size_t length, uint64_t hash) const {
    const size_t mask = m_slots.size() - 1;
    for (size_t at = static_cast<size_t>(hash) & mask;; at = (at + 1) & mask) {
      const Slot& slot = m_slots[at];
      if (slot.length == 0) return nullptr;
      if (slot.key == key && slot.length == length) return &slot;
    }
  }

  // The distinct texts, their bytes in one string, and per text the ids that require it.
  void TakeTexts(const Texts& texts) {
    size_t count = 0, bytes = 0;
    for (const auto& batch : texts) {
      count += batch.size();
      for (const auto& text : batch) bytes += text.first.size();
    }
    m_bytes.reserve(bytes);
    m_texts.reserve(count + 1);
    std::vector<uint32_t> table(size_t{1} << BitsFor(2 * count), UINT32_MAX);
    const size_t mask = table.size() - 1;
    std::vector<std::pair<uint32_t, uint32_t>> owners;  // text, id
    owners.reserve(count);
    for (const auto& batch : texts) {
      for (const auto& [text, id] : batch) {
        size_t at = static_cast<size_t>(Mix(Fnv(text), 0)) & mask;
        while (table[at] != UINT32_MAX && TextOf(table[at]) != text) at = (at + 1) & mask;
        if (table[at] == UINT32_MAX) {
          table[at] = static_cast<uint32_t>(m_texts.size());
          m_texts.push_back({static_cast<uint32_t>(m_bytes.size()), static_cast<uint32_t>(text.size()), 0, 0});
          m_bytes += text;
        }
        owners.emplace_back(table[at], id);
      }
    }
    std::sort(owners.begin(), owners.end());
    owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
    m_ids.reserve(owners.size());
    for (const auto& owner : owners) m_ids.push_back(owner.second);
    for (size_t k = owners.size(); k-- > 0;) m_texts[owners[k].first].firstId = static_cast<uint32_t>(k);
    m_texts.push_back({static_cast<uint32_t>(m_bytes.size()), 0, 0, static_cast<uint32_t>(m_ids.size())});
  }

  static uint64_t Fnv(std::string_view bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) {
      h ^= c;
      h *= 1099511628211ull;
    }
    return h;
  }

  // How often a byte stands in mail, roughly: of two windows as rare among the texts, the one of
  // rarer bytes is met less often in a message.
  static int Commonness(std::string_view window) {
    static const std::array<bool, 256> common = [] {
      std::array<bool, 256> table{};
      for (unsigned char c : std::string_view(" etaoinsrhldcum./:-_=<>\"'")) table[c] = true;
      return table;
    }();
    int n = 0;
    for (unsigned char c : window) n += common[c];
    return n;
  }

  // Each text's window: of its windows, the one the fewest texts share (counted in a small
  // table of hashes, where windows may share a count: a choice, never a miss), then of rarer
  // bytes, then the last.
  void ChooseWindows() {
    const size_t count = m_texts.size() - 1;
    size_t windows = 0;
    for (uint32_t t = 0; t < count; ++t) windows += m_texts[t].length - WindowLength(t) + 1;
    const int bits = std::min(BitsFor(windows), 20);
    std::vector<uint8_t> counts(size_t{1} << bits, 0);
    auto slot = [&](uint64_t key) { return static_cast<size_t>(Mix(key, kWindow) >> (64 - bits)); };
    // A long text's windows with their keys, rolled along the text.
    auto each = [&](uint32_t t, auto&& visit) {
      const std::string_view text = TextOf(t);
      uint64_t key = Key(text.substr(0, kWindow));
      visit(size_t{0}, key);
      for (size_t at = 1; at + kWindow <= text.size(); ++at) {
        key = (key << 8) | static_cast<unsigned char>(text[at + kWindow - 1]);
        visit(at, key);
      }
    };
    for (uint32_t t = 0; t < count; ++t) {
      if (m_texts[t].length <= kWindow) continue;  // its window is all of it: no choice
      each(t, [&](size_t, uint64_t key) {
        uint8_t& n = counts[slot(key)];
        if (n != UINT8_MAX) ++n;
      });
    }
    constexpr size_t kBatch = 4096;
    OnCoresButOne((count + kBatch - 1) / kBatch, nullptr, [&](size_t batch) {
      for (uint32_t t = static_cast<uint32_t>(batch * kBatch); t < std::min(count, (batch + 1) * kBatch); ++t) {
        if (m_texts[t].length <= kWindow) continue;
        unsigned fewest = UINT_MAX;
        int commonness = 0;
        each(t, [&](size_t at, uint64_t key) {
          const unsigned n = counts[slot(key)];
          if (n > fewest) return;
          const int c = Commonness(TextOf(t).substr(at, kWindow));
          if (n < fewest || c <= commonness) {
            fewest = n;
            commonness = c;
            m_texts[t].window = static_cast<uint32_t>(at);
          }
        });
      }
    });
  }

  // The table of the windows, their texts grouped, the filter and the lengths there are.
  void IndexWindows() {
    const size_t count = m_texts.size() - 1;
    m_slots.assign(size_t{1} << BitsFor(2 * count), Slot{});
    const size_t mask = m_slots.size() - 1;
    std::vector<uint32_t> slotOf(count);
    m_filterBits = BitsFor(16 * count);
    m_filter.assign((size_t{1} << m_filterBits) / 64, 0);
    std::array<bool, kWindow + 1> lengths{};
    for (uint32_t t = 0; t < count; ++t) {
      const uint64_t key = WindowKey(t);
      const size_t length = WindowLength(t);
      const uint64_t hash = Mix(key, length);
      size_t at = static_cast<size_t>(hash) & mask;
      while (m_slots[at].length != 0 && !(m_slots[at].key == key && m_slots[at].length == length)) at = (at + 1) & mask;
      m_slots[at].key = key;
      m_slots[at].length = static_cast<uint32_t>(length);
      ++m_slots[at].end;  // counted here, made a range below
      slotOf[t] = static_cast<uint32_t>(at);
      const uint64_t bit = hash >> (64 - m_filterBits);
      m_filter[bit >> 6] |= uint64_t{1} << (bit & 63);
      lengths[length] = true;
    }
    uint32_t next = 0;
    for (Slot& slot : m_slots) {
      slot.first = next;
      next += slot.end;
      slot.end = slot.first;
    }
    m_outs.resize(count);
    for (uint32_t t = 0; t < count; ++t) m_outs[m_slots[slotOf[t]].end++] = t;
    for (const Slot& slot : m_slots) m_busiest = std::max<size_t>(m_busiest, slot.end - slot.first);
    for (size_t length = 1; length <= kWindow; ++length)
      if (lengths[length]) m_lengths.push_back(static_cast<uint8_t>(length));
  }

  std::vector<Text> m_texts;  // distinct; one more marks the end of the last one's ids
  std::string m_bytes;
  std::vector<uint32_t> m_ids;
  std::vector<Slot> m_slots;  // open addressing, a power of two, at most half full
  std::vector<uint32_t> m_outs;
  std::vector<uint64_t> m_filter;  // a bit per hash of a window, 16 bits a text
  int m_filterBits = 0;
  std::vector<uint8_t> m_lengths;  // of the windows, ascending
  size_t m_busiest = 0;
};

namespace {
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
template <typename T>
bool TakeLE(std::string_view& in, T& v) {
  if (in.size() < sizeof(T)) return false;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&v, in.data(), sizeof(T));
  } else {
    v = 0;
    for (size_t i = sizeof(T); i-- > 0;) v = static_cast<T>((v << 8) | static_cast<unsigned char>(in[i]));
  }
  in.remove_prefix(sizeof(T));
  return true;
}
// A count of items of at least `least` bytes each, checked against the bytes left.
bool TakeCount(std::string_view& in, uint64_t& count, size_t least) {
  return TakeLE(in, count) && count <= in.size() / std::max<size_t>(least, 1);
}
}  // namespace

// Adds each text with its length before it to `context`, gathered into large updates: a list of
// many short texts costs its bytes, not a call per text.
static void DigestTexts(EVP_MD_CTX* context, const std::vector<std::string>& texts) {
  std::string gathered;
  gathered.reserve(64 * 1024);
  for (const std::string& text : texts) {
    Put64(gathered, text.size());
    gathered += text;
    if (gathered.size() >= 60 * 1024) {
      EVP_DigestUpdate(context, gathered.data(), gathered.size());
      gathered.clear();
    }
  }
  EVP_DigestUpdate(context, gathered.data(), gathered.size());
}

std::string Sha256(const std::vector<std::string>& texts) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  DigestTexts(context, texts);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(context, digest, &n);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<char*>(digest), n);
}

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), n);
}

// What is kept of the index: the texts with the windows chosen for them, and their ids. The
// table of windows is made again of them, a pass over the texts.
void RegexSet::Prefilter::Write(std::string& out) const {
  Put64(out, m_texts.size());
  for (const Text& t : m_texts) {
    Put32(out, t.start);
    Put32(out, t.length);
    Put32(out, t.window);
    Put32(out, t.firstId);
  }
  Put64(out, m_bytes.size());
  out += m_bytes;
  Put64(out, m_ids.size());
  for (uint32_t id : m_ids) Put32(out, id);
  // The table of windows too: made again of the texts, it is most of a start's wait for them.
  // A slot as its window's length, then (where not empty) its key and how many texts it lists:
  // their ranges follow one another from the first slot's.
  Put64(out, m_slots.size());
  for (const Slot& slot : m_slots) {
    out += static_cast<char>(slot.length);
    if (slot.length == 0) continue;
    Put64(out, slot.key);
    Put32(out, slot.end - slot.first);
  }
  Put64(out, m_outs.size());
  for (uint32_t t : m_outs) Put32(out, t);
  Put32(out, static_cast<uint32_t>(m_filterBits));
  for (uint64_t bits : m_filter) Put64(out, bits);
  Put64(out, m_lengths.size());
  out.append(m_lengths.begin(), m_lengths.end());
}

std::shared_ptr<const RegexSet::Prefilter> RegexSet::Prefilter::Read(std::string_view& in, size_t expressions) {
  std::shared_ptr<Prefilter> p(new Prefilter());
  uint64_t n = 0;
  if (!TakeCount(in, n, 16) || n == 0 || n > UINT32_MAX) return nullptr;
  p->m_texts.resize(n);
  for (Text& t : p->m_texts)
    if (!TakeLE(in, t.start) || !TakeLE(in, t.length) || !TakeLE(in, t.window) || !TakeLE(in, t.firstId)) return nullptr;
  if (!TakeCount(in, n, 1)) return nullptr;
  p->m_bytes = std::string(in.substr(0, n));
  in.remove_prefix(n);
  if (!TakeCount(in, n, 4)) return nullptr;
  p->m_ids.resize(n);
  for (uint32_t& id : p->m_ids)
    if (!TakeLE(in, id) || id >= expressions) return nullptr;
  // Every place within what is held: the texts' bytes, windows and ids.
  const size_t count = p->m_texts.size() - 1;
  for (size_t t = 0; t < count; ++t) {
    const Text& text = p->m_texts[t];
    if (uint64_t{text.start} + text.length > p->m_bytes.size() || text.length == 0) return nullptr;
    if (uint64_t{text.window} + std::min<size_t>(kWindow, text.length) > text.length) return nullptr;
    if (text.firstId > p->m_texts[t + 1].firstId) return nullptr;
  }
  if (p->m_texts.back().firstId != p->m_ids.size() || p->m_texts.front().firstId != 0) return nullptr;
  // The table: a power of two with an empty slot (so that a look ends), every range within the
  // texts it lists.
  if (!TakeCount(in, n, 1) || n < 2 || (n & (n - 1)) != 0) return nullptr;
  p->m_slots.resize(n);
  bool empty = false;
  uint64_t listed = 0;
  for (Slot& slot : p->m_slots) {
    uint8_t length = 0;
    uint32_t texts = 0;
    if (!TakeLE(in, length) || length > kWindow) return nullptr;
    slot.length = length;
    slot.first = slot.end = static_cast<uint32_t>(listed);
    if (length == 0) {
      empty = true;
      continue;
    }
    if (!TakeLE(in, slot.key) || !TakeLE(in, texts) || texts > count - listed) return nullptr;
    listed += texts;
    slot.end = static_cast<uint32_t>(listed);
    p->m_busiest = std::max<size_t>(p->m_busiest, texts);
  }
  if (!empty || listed != count || !TakeCount(in, n, 4) || n != count) return nullptr;
  p->m_outs.resize(n);
  for (uint32_t& t : p->m_outs)
    if (!TakeLE(in, t) || t >= count) return nullptr;
  uint32_t bits = 0;
  if (!TakeLE(in, bits) || bits < 10 || bits > 30 || in.size() / 8 < (size_t{1} << bits) / 64) return nullptr;
  p->m_filterBits = static_cast<int>(bits);
  p->m_filter.resize((size_t{1} << bits) / 64);
  for (uint64_t& word : p->m_filter)
    if (!TakeLE(in, word)) return nullptr;
  if (!TakeCount(in, n, 1) || n > kWindow) return nullptr;
  for (size_t k = 0; k < n; ++k) {
    const auto length = static_cast<uint8_t>(in[k]);
    if (length == 0 || length > kWindow || (k > 0 && length <= p->m_lengths.back())) return nullptr;
    p->m_lengths.push_back(length);
  }
  in.remove_prefix(n);
  return p;
}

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


using text::PutU64;

// How expressions are given to the pass (PassCannotTake, regexforms::PassForm, which are held
// exactly): a piece compiled by another way is compiled again.
constexpr std::string_view kFormVersion = "pass form 5";

// The key of a piece: what it was compiled from and with.
std::string KeyOf(const std::vector<std::string>& patterns, size_t first, size_t count) {
  std::string material = hs_version();
  material += kFormVersion;
  PutU64(material, kFlags);
  PutU64(material, kExactFlags);
  for (size_t i = first; i < first + count; ++i) {
    PutU64(material, patterns[i].size());
    material += patterns[i];
  }
  const std::string digest = Sha256(material);
  return Hex(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Whether `pattern` is printable ASCII text alone (punctuation escaped) whose one required text
// (`required`, lowercase) is all of it: it matches exactly where that text stands, letter case
// aside, so a pass by texts that finds the text whole decides it.
bool IsPlainText(const std::string& pattern, const std::vector<std::string>& required) {
  if (required.size() != 1) return false;
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c < 0x20 || c > 0x7e) return false;
    if (c == '\\') {
      if (++i == pattern.size()) return false;
      c = pattern[i];
      if (!std::ispunct(static_cast<unsigned char>(c))) return false;
    } else if (std::strchr(".^$|?*+()[]{}#", c) != nullptr) {
      return false;
    }
    text += static_cast<char>(c >= 'A' && c <= 'Z' ? c | 0x20 : c);
  }
  return text == required.front();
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

// Whether the pass form of `pattern` is the expression itself: nothing widened, nothing left out.
bool FormIsExact(const std::string& pattern, const std::string& form) {
  const std::optional<std::string> plain = regexforms::Plain(pattern);
  return plain && *plain == form;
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

// A compile that failed for the expressions together, not for one of them: out of memory
// (which the library reports as expression 0, whatever the expressions), its own fault, or
// limits of the whole.
bool FailedTogether(const hs_compile_error_t& error, size_t count) {
  if (error.expression < 0 || static_cast<size_t>(error.expression) >= count) return true;
  const std::string_view message = error.message;
  return message.rfind("Unable to allocate memory", 0) == 0 || message.rfind("Internal error", 0) == 0;
}

bool OutOfMemory(const hs_compile_error_t& error) {
  return std::string_view(error.message).rfind("Unable to allocate memory", 0) == 0;
}

// Compiling a piece in one go failed for its expressions together.
struct NotWhole {};

// The library's memory. Where an allocation of its compiler fails, the compiler may go on
// writing through the null it got (a make at its memory cap crashed so): within a compile on
// this thread a failure is thrown instead, which the compiler answers as out of memory. Elsewhere
// (a pass, a database read or written, its C code) it answers null as the library expects.
thread_local bool t_compiling = false;
void* LibraryAlloc(size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr && t_compiling) throw std::bad_alloc();
  return memory;
}
void LibraryFree(void* memory) { std::free(memory); }

// A compile of the library's, its allocations' failures thrown.
hs_error_t CompileMulti(const std::vector<const char*>& expressions, const std::vector<unsigned>& flags,
                        const std::vector<uint32_t>& ids, hs_database_t** db, hs_compile_error_t** error) {
  static std::once_flag installed;
  std::call_once(installed, [] { hs_set_allocator(LibraryAlloc, LibraryFree); });
  struct Compiling {
    Compiling() { t_compiling = true; }
    ~Compiling() { t_compiling = false; }
  } compiling;
  return hs_compile_multi(expressions.data(), flags.data(), ids.data(), static_cast<unsigned>(ids.size()),
                          HS_MODE_BLOCK, nullptr, db, error);
}

// Compiles the expressions `ids` (offsets in the piece, whose pass forms are `forms`, given with
// `flagsOf` each) into `piece`, adding those compiled to `done`: an expression the library
// refuses as it stands is given in prefilter mode, and one it refuses in that mode too is searched
// on its own. Where they fail together, `split` has them compiled in halves, down to one
// expression, which is then searched on its own, or, where memory failed, left to its texts (and
// added to `refused`); without it, NotWhole is thrown.
void CompileGroup(const std::vector<std::string>& forms, std::vector<unsigned>& flagsOf, std::vector<uint32_t> ids,
                  bool split, RegexSet::Piece& piece, std::vector<uint32_t>& refused, std::vector<uint32_t>& done) {
  int refusals = 0;
  while (!ids.empty()) {
    std::vector<const char*> expressions;
    std::vector<unsigned> flags;
    for (uint32_t i : ids) {
      expressions.push_back(forms[i].c_str());
      flags.push_back(flagsOf[i]);
    }
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (CompileMulti(expressions, flags, ids, &db, &error) == HS_SUCCESS) {
      piece.dbs.push_back(Owned(db));
      for (uint32_t i : ids)
        if (flagsOf[i] == kExactFlags) piece.exact.push_back(i);
      done.insert(done.end(), ids.begin(), ids.end());
      return;
    }
    const bool together = FailedTogether(*error, ids.size());
    const bool memory = OutOfMemory(*error);
    const int refusedAt = error->expression;
    const std::string why = error->message;
    hs_free_compile_error(error);
    if (together) {
      if (!split) throw NotWhole{};
      if (ids.size() == 1) {
        if (memory) {
          piece.leftToTexts.push_back(ids[0]);  // said once for the piece
          refused.push_back(ids[0]);
        } else {
          Log("Expression set: an expression could not be compiled (" + why + "), it is searched on its own.");
          piece.unsearched.push_back(ids[0]);
        }
        return;
      }
      const auto half = ids.begin() + static_cast<std::ptrdiff_t>(ids.size() / 2);
      CompileGroup(forms, flagsOf, std::vector<uint32_t>(ids.begin(), half), true, piece, refused, done);
      CompileGroup(forms, flagsOf, std::vector<uint32_t>(half, ids.end()), true, piece, refused, done);
      return;
    }
    if (flagsOf[ids[refusedAt]] == kExactFlags) {
      flagsOf[ids[refusedAt]] = kFlags;  // widened, and confirmed
      continue;
    }
    piece.unsearched.push_back(ids[refusedAt]);
    ids.erase(ids.begin() + refusedAt);
    if (++refusals == kRefusalsBeforeScreening) {
      std::vector<uint32_t> kept;
      for (uint32_t i : ids) {
        if (PassTakes(forms[i])) kept.push_back(i);
        else piece.unsearched.push_back(i);
      }
      ids.swap(kept);
    }
  }
}

// Compiles the expressions [first, first + count) of `patterns`, whose key is `key`. Without
// `split`, null when they cannot be compiled in one go (out of memory: other pieces compiled
// beside it may have taken it); with it, in parts as small as it takes, and what memory does not
// allow even so is left to its texts: the piece holds what fits.
std::shared_ptr<RegexSet::Piece> CompilePiece(const std::vector<std::string>& patterns, size_t first, size_t count,
                                              const std::string& key, bool split, std::vector<uint32_t>& refused) {
  auto piece = std::make_shared<RegexSet::Piece>();
  std::vector<uint32_t> searched;  // offsets
  std::vector<uint32_t> offsets, done;
  try {
    piece->key = key;
    piece->count = static_cast<uint32_t>(count);
    std::vector<std::string> forms(count);
    std::vector<unsigned> flags(count, kFlags);
    for (uint32_t i = 0; i < count; ++i) {
      const std::string& p = patterns[first + i];
      if (p.empty()) continue;
      std::optional<std::string> form = PassCannotTake(p) ? std::nullopt : regexforms::PassForm(p);
      if (!form) {
        piece->unsearched.push_back(i);
        continue;
      }
      if (FormIsExact(p, *form)) flags[i] = kExactFlags;
      forms[i] = std::move(*form);
      searched.push_back(i);
    }
    CompileGroup(forms, flags, searched, split, *piece, offsets, done);
  } catch (const NotWhole&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    if (!split) return nullptr;
    // Alone, and still out of memory: what is not compiled yet is left to its texts.
    std::sort(done.begin(), done.end());
    for (uint32_t i : searched) {
      const bool compiled = std::binary_search(done.begin(), done.end(), i);
      const bool placed = std::find(piece->unsearched.begin(), piece->unsearched.end(), i) != piece->unsearched.end() ||
                          std::find(piece->leftToTexts.begin(), piece->leftToTexts.end(), i) != piece->leftToTexts.end();
      if (compiled || placed) continue;
      piece->leftToTexts.push_back(i);
      offsets.push_back(i);
    }
  }
  if (!piece->leftToTexts.empty()) {
    Log("Expression set: " + std::to_string(piece->leftToTexts.size()) +
        " expressions of a piece could not be compiled within the memory there is, even alone: they are named by the "
        "texts they require.");
  }
  std::sort(piece->unsearched.begin(), piece->unsearched.end());
  std::sort(piece->exact.begin(), piece->exact.end());
  std::sort(piece->leftToTexts.begin(), piece->leftToTexts.end());
  piece->Index();
  for (uint32_t offset : offsets) refused.push_back(static_cast<uint32_t>(first) + offset);
  return piece;
}

// Where the pieces of `patterns` begin, and how many expressions each holds: a piece is cut
// after an expression whose own text says so, or once it is full.
std::vector<std::pair<size_t, size_t>> Cuts(const std::vector<std::string>& patterns) {
  std::vector<std::pair<size_t, size_t>> cuts;
  for (size_t first = 0; first < patterns.size();) {
    size_t count = 0;
    while (first + count < patterns.size()) {
      const uint64_t h = Fnv1a(patterns[first + count]);
      ++count;
      if (h % kCutEvery == 0 || count == kMostInAPiece) break;
    }
    cuts.emplace_back(first, count);
    first += count;
  }
  return cuts;
}

// The digest an early index is kept under: of what names the expressions (the reading of their
// texts) and of the expressions themselves.
constexpr std::string_view kIndexMark = "early index 2\n";
std::string IndexDigest(const std::vector<std::string>& patterns) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  EVP_DigestUpdate(context, kIndexMark.data(), kIndexMark.size());
  EVP_DigestUpdate(context, kFormVersion.data(), kFormVersion.size());
  DigestTexts(context, patterns);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(context, digest, &n);
  EVP_MD_CTX_free(context);
  return std::string(reinterpret_cast<char*>(digest), n);
}

// A piece that no pass searches: until it is compiled, its expressions are named by the text
// they require (RegexSet::Prefilter). It has no key, so it is never kept.
std::shared_ptr<RegexSet::Piece> UncompiledPiece(size_t count) {
  auto piece = std::make_shared<RegexSet::Piece>();
  piece->count = static_cast<uint32_t>(count);
  piece->Index();
  return piece;
}

// What a pass over one piece names: the ids (and those it holds exactly), each checked against
// the piece; an id past it marks a database that is not its piece's.
struct Found {
  std::vector<uint32_t>* ids;
  std::vector<uint32_t>* held;
  const RegexSet::Piece* piece;
  uint32_t first;
  bool misfit = false;
};

int OnMatch(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* context) {
  auto* found = static_cast<Found*>(context);
  if (id >= found->piece->count) {
    found->misfit = true;
    return 1;  // the rest of this pass is not to be trusted either
  }
  found->ids->push_back(found->first + id);
  if (found->held && found->piece->isExact[id]) found->held->push_back(found->first + id);
  return 0;
}

constexpr std::string_view kFileMark = "expression pieces 3\n";

bool Take(std::string_view& in, void* out, size_t n) {
  if (in.size() < n) return false;
  std::memcpy(out, in.data(), n);
  in.remove_prefix(n);
  return true;
}

}  // namespace

std::shared_ptr<const RegexSet> RegexSet::Make(const std::vector<std::string>& patterns, const KeptPieces& kept,
                                               const std::function<bool()>& stop, size_t& compiled,
                                               std::vector<uint32_t>* refused) {
  std::vector<uint32_t> none;
  return Assemble(patterns, kept, &stop, compiled, refused ? refused : &none, nullptr);
}

bool RegexSet::MakePieces(const std::vector<std::string>& patterns, const KeptPieces& kept,
                          const std::function<bool()>& stop, const std::function<void(const PieceRef&)>& take,
                          size_t& compiled, std::vector<uint32_t>* refused, bool oneAtATime) {
  std::vector<uint32_t> none;
  return Assemble(patterns, kept, &stop, compiled, refused ? refused : &none, &take, oneAtATime) != nullptr;
}

std::string RegexSet::EarlyIndex(const std::vector<std::string>& patterns) const {
  std::string out(kIndexMark);
  out += IndexDigest(patterns);
  Put64(out, m_unsearched.size());
  for (uint32_t id : m_unsearched) Put32(out, id);
  out += m_prefilter ? '\1' : '\0';
  if (m_prefilter) m_prefilter->Write(out);
  return out;
}

std::shared_ptr<const RegexSet> RegexSet::FromEarlyIndex(const std::vector<std::string>& patterns,
                                                         std::string_view in) {
  if (in.substr(0, kIndexMark.size()) != kIndexMark) return nullptr;
  in.remove_prefix(kIndexMark.size());
  const std::string digest = IndexDigest(patterns);
  if (in.substr(0, digest.size()) != digest) return nullptr;
  in.remove_prefix(digest.size());
  auto set = std::make_shared<RegexSet>();
  uint64_t n = 0;
  if (!TakeCount(in, n, 4)) return nullptr;
  for (uint64_t k = 0; k < n; ++k) {
    uint32_t id = 0;
    if (!TakeLE(in, id) || id >= patterns.size() || (k > 0 && id <= set->m_unsearched.back())) return nullptr;
    set->m_unsearched.push_back(id);
  }
  if (in.empty() || (in[0] != '\0' && in[0] != '\1')) return nullptr;
  const bool prefilter = in[0] == '\1';
  in.remove_prefix(1);
  if (prefilter && !(set->m_prefilter = Prefilter::Read(in, patterns.size()))) return nullptr;
  if (!in.empty()) return nullptr;
  for (const auto& [first, count] : Cuts(patterns)) {
    set->m_pieces.push_back({UncompiledPiece(count), static_cast<uint32_t>(first)});
    set->m_whole = false;
  }
  set->m_misfits = std::vector<std::atomic<bool>>(set->m_pieces.size());
  return set;
}

std::shared_ptr<const RegexSet> RegexSet::FromKept(const std::vector<std::string>& patterns, const KeptPieces& kept) {
  size_t compiled = 0;
  return Assemble(patterns, kept, nullptr, compiled, nullptr, nullptr);
}

std::shared_ptr<const RegexSet> RegexSet::Assemble(const std::vector<std::string>& patterns, const KeptPieces& kept,
                                                   const std::function<bool()>* compileUnless, size_t& compiled,
                                                   std::vector<uint32_t>* refused,
                                                   const std::function<void(const PieceRef&)>* take, bool oneAtATime) {
  // The pieces' places, and those kept from before.
  struct Place {
    size_t first = 0, count = 0;
    std::string key;
    PieceRef piece;
    bool had = false;  // compiled, or taken from `kept`
  };
  std::vector<Place> places;
  for (const auto& [first, count] : Cuts(patterns)) {
    // A piece's key is made only where it may be found or kept: none for a set of nothing kept.
    Place place{first, count, kept.empty() && !compileUnless ? std::string() : KeyOf(patterns, first, count), nullptr};
    if (auto it = kept.find(place.key); it != kept.end() && it->second && it->second->count == count) {
      place.piece = it->second;
      place.had = true;
    }
    places.push_back(std::move(place));
  }
  // The others are compiled on all cores but one; until they are, the texts each of their
  // expressions requires name it (an expression that requires none is searched on its own).
  // Where the pieces are handed over, each goes as soon as it is had.
  std::mutex refusedLock;
  auto hand = [&](Place& place) {
    if (!take) return;
    (*take)(place.piece);
    place.piece.reset();
  };
  std::vector<size_t> missing;
  for (size_t i = 0; i < places.size(); ++i) {
    if (places[i].had) {
      hand(places[i]);
      continue;
    }
    if (compileUnless) missing.push_back(i);
    else places[i].piece = UncompiledPiece(places[i].count);
  }
  auto compile = [&](size_t n, bool split) {
    Place& place = places[missing[n]];
    std::vector<uint32_t> ids;
    place.piece = CompilePiece(patterns, place.first, place.count, place.key, split, ids);
    std::lock_guard hold(refusedLock);
    refused->insert(refused->end(), ids.begin(), ids.end());
    place.had = place.piece != nullptr;
    if (place.had) hand(place);
  };
  const std::function<bool()> stop = compileUnless ? *compileUnless : std::function<bool()>();
  try {
    if (!oneAtATime && !OnCoresButOne(missing.size(), stop, [&](size_t n) { compile(n, false); })) return nullptr;
  } catch (const std::exception&) {
    // No room for another thread, or for a compile's own work beside the others: the pieces not
    // compiled yet are compiled below, one by one.
  }
  // A piece that could not be compiled in one go beside the others: alone now, with all the
  // memory there is, in parts where it takes more.
  for (size_t n = 0; n < missing.size(); ++n) {
    if (places[missing[n]].had) continue;
    if (stop && stop()) return nullptr;
    compile(n, true);
  }
  compiled += missing.size();

  auto set = std::make_shared<RegexSet>();
  if (take) return set;  // all handed over
  std::vector<uint32_t> named;  // the expressions of uncompiled pieces
  // The expressions the pieces' databases hold are named by their texts too: a piece is scanned
  // only where a text of one of its expressions stands in the text (always where one of them
  // requires none), so that a text costs one pass by texts and the few pieces it may match
  // rather than a pass of every piece.
  std::vector<uint32_t> gated;
  for (Place& place : places) {
    for (uint32_t offset : place.piece->unsearched)
      set->m_unsearched.push_back(static_cast<uint32_t>(place.first) + offset);
    for (uint32_t offset : place.piece->leftToTexts) named.push_back(static_cast<uint32_t>(place.first) + offset);
    if (place.piece->key.empty()) {
      set->m_whole = false;
      for (size_t id = place.first; id < place.first + place.count; ++id)
        if (!patterns[id].empty()) named.push_back(static_cast<uint32_t>(id));
    } else if (!place.piece->dbs.empty()) {
      std::vector<bool> outside(place.count, false);
      for (uint32_t offset : place.piece->unsearched) outside[offset] = true;
      for (uint32_t offset : place.piece->leftToTexts) outside[offset] = true;
      for (size_t offset = 0; offset < place.count; ++offset)
        if (!outside[offset] && !patterns[place.first + offset].empty())
          gated.push_back(static_cast<uint32_t>(place.first + offset));
    }
    for (const auto& db : place.piece->dbs)
      if (!set->GrowScratch(db.get())) return nullptr;
    set->m_pieces.push_back({std::move(place.piece), static_cast<uint32_t>(place.first)});
  }
  set->m_misfits = std::vector<std::atomic<bool>>(set->m_pieces.size());
  if (!gated.empty()) {
    set->m_gated.assign(patterns.size(), false);
    for (uint32_t id : gated) set->m_gated[id] = true;
    for (Placed& placed : set->m_pieces) placed.scanAlways = placed.piece->dbs.empty();
  }
  named.insert(named.end(), gated.begin(), gated.end());
  if (!named.empty()) {
    constexpr size_t kBatch = 512;
    std::vector<std::vector<std::pair<std::string, uint32_t>>> texts((named.size() + kBatch - 1) / kBatch);
    std::vector<std::vector<uint32_t>> alone(texts.size()), plain(texts.size());
    OnCoresButOne(texts.size(), nullptr, [&](size_t batch) {
      for (size_t k = batch * kBatch; k < std::min(named.size(), (batch + 1) * kBatch); ++k) {
        const auto required = regexforms::RequiredLiterals(patterns[named[k]]);
        if (required.empty()) alone[batch].push_back(named[k]);
        for (const std::string& text : required) texts[batch].emplace_back(text, named[k]);
        if (!set->m_gated.empty() && set->m_gated[named[k]] && IsPlainText(patterns[named[k]], required))
          plain[batch].push_back(named[k]);
      }
    });
    for (const auto& batch : plain) {
      if (batch.empty()) continue;
      set->m_plain.resize(patterns.size(), false);
      for (uint32_t id : batch) set->m_plain[id] = true;
    }
    bool any = false;
    std::vector<uint32_t> heldAlone;  // held by a piece's database, named by no text
    for (size_t batch = 0; batch < texts.size(); ++batch) {
      any = any || !texts[batch].empty();
      for (uint32_t id : alone[batch]) {
        if (!set->m_gated.empty() && set->m_gated[id]) heldAlone.push_back(id);
        else set->m_unsearched.push_back(id);
      }
    }
    // Those are passed over in every text by a database of their own, not by scans of the pieces
    // that hold them (one pass of a few expressions, where each piece's pass costs its thousand);
    // where it cannot be had, their pieces are scanned in every text.
    if (!set->MakeAloneDatabase(patterns, heldAlone))
      for (uint32_t id : heldAlone) set->m_pieces[set->PieceOf(id)].scanAlways = true;
    if (any) set->m_prefilter = std::make_shared<const Prefilter>(texts);
    std::sort(set->m_unsearched.begin(), set->m_unsearched.end());
  }
  if (!set->m_prefilter) {
    for (Placed& placed : set->m_pieces) placed.scanAlways = true;
    set->m_gated.clear();
  }
  return set;
}

bool RegexSet::MakeAloneDatabase(const std::vector<std::string>& patterns, const std::vector<uint32_t>& ids) {
  if (ids.empty()) return true;
  // Compiled here, not in the make apart: few expressions that a piece compiled already.
  if (ids.size() > kMostAlone || !m_scratch) return false;
  std::vector<std::string> forms;
  std::vector<const char*> expressions;
  std::vector<unsigned> flags;
  std::vector<unsigned> numbers;
  for (uint32_t id : ids) {
    const Placed& placed = m_pieces[PieceOf(id)];
    const std::optional<std::string> form = regexforms::PassForm(patterns[id]);
    if (!form) return false;
    forms.push_back(*form);
    flags.push_back(placed.piece->isExact[id - placed.first] ? kExactFlags : kFlags);
    numbers.push_back(static_cast<unsigned>(numbers.size()));
  }
  for (const std::string& form : forms) expressions.push_back(form.c_str());
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  try {
    if (CompileMulti(expressions, flags, numbers, &db, &error) != HS_SUCCESS) {
      hs_free_compile_error(error);
      return false;
    }
  } catch (const std::bad_alloc&) {
    return false;  // no room for it: the pieces are scanned as before
  }
  auto owned = Owned(db);
  if (!GrowScratch(db)) return false;
  m_alone = std::move(owned);
  m_aloneIds = ids;
  for (unsigned f : flags) m_aloneExact.push_back(f == kExactFlags);
  return true;
}

bool RegexSet::GrowScratch(const hs_database_t* db) {
  hs_scratch_t* scratch = m_scratch.get();
  if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) return false;
  if (scratch != m_scratch.get()) {
    m_scratch.release();
    m_scratch.reset(scratch);
  }
  return true;
}

size_t RegexSet::BusiestTextWindow() const { return m_prefilter ? m_prefilter->Busiest() : 0; }

bool RegexSet::Candidates(std::string_view subject, std::vector<uint32_t>& ids, std::vector<uint32_t>* held) const {
  const size_t before = ids.size(), heldBefore = held ? held->size() : 0;
  auto refuse = [&] {
    ids.resize(before);
    if (held) held->resize(heldBefore);
    return false;
  };
  // The pass by texts first: it names the expressions of pieces not compiled, and the pieces
  // worth scanning, those one of whose expressions has a text that stands in `subject`.
  std::vector<uint32_t> named;
  if (m_prefilter && !m_prefilter->Find(subject, named)) return refuse();
  // A row of plain text that the pass by texts names matches: it needs no scan of its piece.
  std::vector<bool> worth(m_pieces.size(), false);
  std::vector<uint32_t> plain;
  for (uint32_t id : named) {
    if (id >= m_gated.size() || !m_gated[id]) ids.push_back(id);
    else if (id < m_plain.size() && m_plain[id]) plain.push_back(id);
    else worth[PieceOf(id)] = true;
  }
  // Unless its piece's database is not its own: then every row of the piece is a candidate.
  for (uint32_t id : plain)
    if (m_misfits[PieceOf(id)].load(std::memory_order_relaxed)) worth[PieceOf(id)] = true;
  hs_scratch_t* scratch = TakeScratch();
  for (size_t p = 0; p < m_pieces.size(); ++p) {
    const Placed& placed = m_pieces[p];
    if (!placed.scanAlways && !worth[p]) continue;
    bool misfit = m_misfits[p].load(std::memory_order_relaxed);
    const size_t idsAt = ids.size(), heldAt = held ? held->size() : 0;
    for (const auto& db : placed.piece->dbs) {
      if (misfit) break;
      if (Regex::Deadline::Spent()) {
        GiveBackScratch(scratch);
        return refuse();
      }
      Found found{&ids, held, placed.piece.get(), placed.first};
      const bool scanned =
          scratch != nullptr &&
          hs_scan(db.get(), subject.data(), static_cast<unsigned int>(std::min<size_t>(subject.size(), UINT32_MAX)), 0,
                  scratch, OnMatch, &found) == HS_SUCCESS;
      if (found.misfit) {
        misfit = true;
        m_anyMisfit = true;
        if (!m_misfits[p].exchange(true))
          Log("Expression set: a compiled piece names expressions it does not hold; its expressions are candidates "
              "in every text until it is compiled again.");
      } else if (!scanned) {
        // Without room to search, every expression of the piece is a candidate.
        for (uint32_t i = 0; i < placed.piece->count; ++i) ids.push_back(placed.first + i);
      }
    }
    if (misfit) {
      // A database that is not its piece's: what it named is not to be trusted, and every
      // expression of the piece is a candidate, none held.
      ids.resize(idsAt);
      if (held) held->resize(heldAt);
      for (uint32_t i = 0; i < placed.piece->count; ++i) ids.push_back(placed.first + i);
    }
  }
  if (m_alone) {
    if (Regex::Deadline::Spent()) {
      GiveBackScratch(scratch);
      return refuse();
    }
    struct Alone {
      const RegexSet& set;
      std::vector<uint32_t>& ids;
      std::vector<uint32_t>* held;
    } alone{*this, ids, held};
    auto onMatch = [](unsigned int n, unsigned long long, unsigned long long, unsigned int, void* context) -> int {
      auto& alone = *static_cast<Alone*>(context);
      if (n >= alone.set.m_aloneIds.size()) return 1;
      alone.ids.push_back(alone.set.m_aloneIds[n]);
      if (alone.held && alone.set.m_aloneExact[n]) alone.held->push_back(alone.set.m_aloneIds[n]);
      return 0;
    };
    const bool scanned =
        scratch != nullptr && hs_scan(m_alone.get(), subject.data(),
                                      static_cast<unsigned int>(std::min<size_t>(subject.size(), UINT32_MAX)), 0,
                                      scratch, onMatch, &alone) == HS_SUCCESS;
    // Without room to search, each is a candidate, none held.
    if (!scanned) ids.insert(ids.end(), m_aloneIds.begin(), m_aloneIds.end());
  }
  GiveBackScratch(scratch);
  for (uint32_t id : plain) {
    if (m_misfits[PieceOf(id)].load(std::memory_order_relaxed)) continue;  // its piece named every row
    ids.push_back(id);
    if (held) held->push_back(id);
  }
  for (std::vector<uint32_t>* list : {&ids, held}) {
    if (list == nullptr) continue;
    const auto from = list->begin() + static_cast<std::ptrdiff_t>(list == &ids ? before : heldBefore);
    std::sort(from, list->end());
    list->erase(std::unique(from, list->end()), list->end());
  }
  return true;
}

size_t RegexSet::PieceOf(uint32_t id) const {
  const auto after = std::upper_bound(m_pieces.begin(), m_pieces.end(), id,
                                      [](uint32_t at, const Placed& placed) { return at < placed.first; });
  return static_cast<size_t>(after - m_pieces.begin()) - 1;
}

bool RegexSet::Whole() const { return m_whole && !Misfit(); }

std::vector<std::string> RegexSet::MisfitKeys() const {
  std::vector<std::string> keys;
  for (size_t p = 0; p < m_pieces.size(); ++p)
    if (m_misfits[p].load(std::memory_order_relaxed)) keys.push_back(m_pieces[p].piece->key);
  return keys;
}

bool RegexSet::HoldsExactly(const std::string& pattern) {
  if (pattern.empty() || PassCannotTake(pattern) || !Regex(pattern).Valid()) return false;
  const std::optional<std::string> form = regexforms::PassForm(pattern);
  if (!form || !FormIsExact(pattern, *form)) return false;
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_expression_info(form->c_str(), kExactFlags, &info, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return false;
  }
  const bool takes = info->min_width > 0;
  free(info);
  return takes;
}

// The expression alone, compiled to report where each of its matches begins, or, where it is too
// large for that, where they end; and the room of its passes.
struct RegexSet::ExactText::Compiled {
  std::shared_ptr<hs_database_t> db;
  std::shared_ptr<hs_database_t> anchored;  // without starts: matches that begin where a text does
  bool starts = true;                       // db reports where matches begin
  bool contextFree = false;  // a match of a part of a text is one of the text (no anchor, no boundary)
  std::mutex spareMutex;
  std::vector<hs_scratch_t*> spare;
  ~Compiled() {
    for (hs_scratch_t* s : spare) hs_free_scratch(s);
  }
};

RegexSet::ExactText::ExactText(const Regex& regex) : m_regex(regex) {}
RegexSet::ExactText::~ExactText() = default;

namespace {
// Where the matches of one pass begin first, and the furthest end of those that begin there.
struct Span {
  bool starts = true;  // the database reports where matches begin
  size_t start = SIZE_MAX;
  size_t end = 0;
};
int OnSpan(unsigned int, unsigned long long from, unsigned long long to, unsigned int, void* context) {
  auto* span = static_cast<Span*>(context);
  if (from == 0 && to > 0 && span->start == SIZE_MAX && span->end == 0 && !span->starts) {
    span->end = static_cast<size_t>(to);  // without starts: the first end, and no more
    return 1;
  }
  if (from < span->start) {
    span->start = static_cast<size_t>(from);
    span->end = static_cast<size_t>(to);
  } else if (from == span->start) {
    span->end = std::max(span->end, static_cast<size_t>(to));
  }
  return 0;
}
int OnAny(unsigned int, unsigned long long, unsigned long long, unsigned int, void* context) {
  *static_cast<bool*>(context) = true;
  return 1;
}

// Whether what `plain` matches in a part of a text it matches in the whole text there too: it
// holds no anchor (^ $ \A \Z \z \G) and no word boundary (\b \B) outside its classes.
bool ContextFree(const std::string& plain) {
  for (size_t i = 0; i < plain.size(); ++i) {
    const char c = plain[i];
    if (c == '^' || c == '$') return false;
    if (c == '\\') {
      if (i + 1 >= plain.size() || std::strchr("AZzGbB", plain[i + 1]) != nullptr) return false;
      ++i;
    } else if (c == '[') {
      // A class: a leading ^ or ] is its own, an escape takes the byte after it, [:name:] is whole.
      size_t j = i + 1;
      if (j < plain.size() && plain[j] == '^') ++j;
      if (j < plain.size() && plain[j] == ']') ++j;
      for (; j < plain.size() && plain[j] != ']'; ++j) {
        if (plain[j] == '\\') {
          ++j;
        } else if (plain[j] == '[' && j + 1 < plain.size() && plain[j + 1] == ':') {
          const size_t close = plain.find(":]", j + 2);
          if (close == std::string::npos) return false;
          j = close + 1;
        }
      }
      if (j >= plain.size()) return false;
      i = j;
    }
  }
  return true;
}
}  // namespace

// The verdict is the pass's: a held expression matches. Only the quote is looked for here, by
// passes of the expression alone whose bytes in all grow with the text: a search by backtracking
// may refine it, never decide it, and the time it took is never waited for again.
Regex::Found RegexSet::ExactText::Find(std::string_view subject, std::string& whole) const {
  std::call_once(m_once, [this] {
    auto compiled = std::make_unique<Compiled>();
    const std::optional<std::string> plain = regexforms::Plain(m_regex.Pattern());
    compiled->contextFree = plain && ContextFree(*plain);
    hs_database_t* db = nullptr;
    hs_compile_error_t* error = nullptr;
    if (plain && hs_compile(plain->c_str(), (kExactFlags & ~HS_FLAG_SINGLEMATCH) | HS_FLAG_SOM_LEFTMOST, HS_MODE_BLOCK,
                            nullptr, &db, &error) == HS_SUCCESS) {
      compiled->db = Owned(db);
    } else {
      hs_free_compile_error(error);
      error = nullptr;
      compiled->starts = false;
      if (plain && hs_compile(plain->c_str(), kExactFlags, HS_MODE_BLOCK, nullptr, &db, &error) == HS_SUCCESS) {
        compiled->db = Owned(db);
        const std::string atStart = "^(?:" + *plain + ")";
        if (compiled->contextFree &&
            hs_compile(atStart.c_str(), kExactFlags, HS_MODE_BLOCK, nullptr, &db, &error) == HS_SUCCESS) {
          compiled->anchored = Owned(db);
        } else {
          hs_free_compile_error(error);
          error = nullptr;
        }
      } else if (error) {
        Log(std::string("Expression set: an expression held exactly could not be compiled alone (") + error->message +
            "): " + m_regex.Pattern().substr(0, 200));
        hs_free_compile_error(error);
      }
    }
    m_compiled = std::move(compiled);
  });
  whole.clear();
  // Alone it cannot be compiled (or searched): the pass's verdict stands, with no text.
  if (!m_compiled->db) return Regex::Found::kMatch;
  hs_scratch_t* scratch = nullptr;
  {
    std::lock_guard hold(m_compiled->spareMutex);
    if (!m_compiled->spare.empty()) {
      scratch = m_compiled->spare.back();
      m_compiled->spare.pop_back();
    }
  }
  if (scratch == nullptr && (hs_alloc_scratch(m_compiled->db.get(), &scratch) != HS_SUCCESS ||
                             (m_compiled->anchored && hs_alloc_scratch(m_compiled->anchored.get(), &scratch) != HS_SUCCESS))) {
    hs_free_scratch(scratch);
    return Regex::Found::kMatch;
  }
  struct GiveBack {
    Compiled& compiled;
    hs_scratch_t* scratch;
    ~GiveBack() {
      std::lock_guard hold(compiled.spareMutex);
      compiled.spare.push_back(scratch);
    }
  } giveBack{*m_compiled, scratch};
  auto scan = [&](size_t from, size_t to, match_event_handler onMatch, void* context,
                  const hs_database_t* db = nullptr) {
    const hs_error_t done = hs_scan(db ? db : m_compiled->db.get(), subject.data() + from,
                                    static_cast<unsigned int>(std::min<size_t>(to - from, UINT32_MAX)), 0, scratch,
                                    onMatch, context);
    return done == HS_SUCCESS || done == HS_SCAN_TERMINATED;
  };
  Span span;
  span.starts = m_compiled->starts;
  if (!scan(0, subject.size(), OnSpan, &span)) return Regex::Found::kMatch;
  // The expression alone matches nowhere: a pass that named it wrongly.
  if (span.start == SIZE_MAX && span.end == 0) return Regex::Found::kNone;
  if (!m_compiled->starts) {
    // Where the first match ends is known. The latest place a match ending there begins is found
    // by passes over the text before it: a place that leaves a match is looked for from the end,
    // each step twice as far, then by halves between the last two. The bytes passed over stay
    // within a few times the text's; past that, the text from the latest place known to leave
    // one (a match ends where it does).
    if (!m_compiled->contextFree) return Regex::Found::kMatch;
    const size_t end = span.end;
    size_t budget = 4 * subject.size() + 65536;
    auto holds = [&](size_t from) {
      bool any = false;
      budget -= std::min(budget, end - from);
      return scan(from, end, OnAny, &any) && any;
    };
    size_t good = SIZE_MAX, bad = end;  // a match lies within [good, end); none within [bad, end)
    for (size_t width = 64;; width *= 2) {
      const size_t from = end - std::min(width, end);
      if (holds(from)) {
        good = from;
        break;
      }
      bad = from;
      if (from == 0) break;
    }
    if (good == SIZE_MAX) return Regex::Found::kMatch;
    while (bad - good > 1 && budget > 0) {
      const size_t mid = good + (bad - good) / 2;
      (holds(mid) ? good : bad) = mid;
    }
    // Where the bisection ended, a match begins at `good`; the earliest place a little before it
    // where one begins too makes the longer text (the one PCRE2 finds, mostly).
    if (bad - good == 1 && m_compiled->anchored) {
      for (size_t from = good - std::min<size_t>(good, 256); from < good && budget > 0; ++from) {
        bool any = false;
        budget -= std::min(budget, end - from);
        if (scan(from, end, OnAny, &any, m_compiled->anchored.get()) && any) {
          good = from;
          break;
        }
      }
    }
    whole = std::string(subject.substr(good, end - good));
    return Regex::Found::kMatch;
  }
  // From where the first match begins, the match is the one Regex finds there, where a search
  // by backtracking anchored there finds it within its limits; else the longest that begins
  // there. That search's refusal (the rating's time spent) is not the check's: it decides nothing.
  const bool refusedBefore = Regex::Deadline::TakeRefused();
  Regex::Found anchored = Regex::Found::kNotDecided;
  if (!Regex::Deadline::Passed()) anchored = m_regex.Backtrack(subject, span.start, true, whole);
  Regex::Deadline::TakeRefused();
  if (refusedBefore) Regex::Deadline::Refuse();
  switch (anchored) {
    case Regex::Found::kMatch:
      return Regex::Found::kMatch;
    case Regex::Found::kNone:
      // The two read the expression apart (never seen): Regex's reading decides.
      return m_regex.Find(subject, whole);
    case Regex::Found::kNotDecided:
      break;
  }
  whole = std::string(subject.substr(span.start, span.end - span.start));
  return Regex::Found::kMatch;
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

// The file: a mark, then per piece its key, its count, its unsearched, exact and left offsets
// and its databases as the library serialises them; last, a digest of all before it.
struct RegexSet::PieceFile::Writing {
  FILE* out = nullptr;
  EVP_MD_CTX* digest = nullptr;
  std::set<std::string> keys;  // written
  bool ok = true;
  void Put(std::string_view bytes) {
    if (!ok || bytes.empty()) return;
    ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
         EVP_DigestUpdate(digest, bytes.data(), bytes.size()) == 1;
  }
};

RegexSet::PieceFile::PieceFile(const std::filesystem::path& file)
    : m_file(file), m_building(TemporaryNameBeside(file)), m_writing(std::make_unique<Writing>()) {
  const int fd = ::open(m_building.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  m_writing->out = fd < 0 ? nullptr : ::fdopen(fd, "wb");
  if (fd >= 0 && m_writing->out == nullptr) ::close(fd);
  m_writing->digest = EVP_MD_CTX_new();
  m_writing->ok = m_writing->out != nullptr && m_writing->digest != nullptr &&
                  EVP_DigestInit_ex(m_writing->digest, EVP_sha256(), nullptr) == 1;
  m_writing->Put(kFileMark);
}

RegexSet::PieceFile::~PieceFile() {
  if (!m_writing) return;
  if (m_writing->out) std::fclose(m_writing->out);
  if (m_writing->digest) EVP_MD_CTX_free(m_writing->digest);
  std::error_code ec;
  std::filesystem::remove(m_building, ec);
}

bool RegexSet::PieceFile::Add(const PieceRef& piece) {
  Writing& w = *m_writing;
  if (!w.ok) return false;
  if (!piece || piece->key.size() != 64 || !w.keys.insert(piece->key).second) return true;
  std::vector<std::pair<char*, size_t>> dbs;
  for (const auto& db : piece->dbs) {
    char* bytes = nullptr;
    size_t length = 0;
    if (hs_serialize_database(db.get(), &bytes, &length) != HS_SUCCESS) break;
    dbs.emplace_back(bytes, length);
  }
  // A piece whose every database cannot be written is left out: compiled again when needed.
  if (dbs.size() == piece->dbs.size()) {
    std::string head = piece->key;
    PutU64(head, piece->count);
    for (const auto* offsets : {&piece->unsearched, &piece->exact, &piece->leftToTexts}) {
      PutU64(head, offsets->size());
      for (uint32_t offset : *offsets) PutU64(head, offset);
    }
    PutU64(head, dbs.size());
    w.Put(head);
    for (const auto& [bytes, length] : dbs) {
      std::string size;
      PutU64(size, length);
      w.Put(size);
      w.Put(std::string_view(bytes, length));
    }
  }
  for (const auto& db : dbs) free(db.first);
  return w.ok;
}

bool RegexSet::PieceFile::Close() {
  std::unique_ptr<Writing> w = std::move(m_writing);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  bool ok = w->ok && EVP_DigestFinal_ex(w->digest, digest, &n) == 1;
  if (ok) ok = std::fwrite(digest, 1, n, w->out) == n;
  if (w->out && std::fclose(w->out) != 0) ok = false;
  w->out = nullptr;
  EVP_MD_CTX_free(w->digest);
  w->digest = nullptr;
  if (ok && ::rename(m_building.c_str(), m_file.c_str()) == 0) return true;
  std::error_code ec;
  std::filesystem::remove(m_building, ec);
  return false;
}

bool RegexSet::SavePieces(const std::filesystem::path& file, const KeptPieces& pieces) {
  PieceFile out(file);
  for (const auto& [key, piece] : pieces)
    if (!out.Add(piece)) return false;
  return out.Close();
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
    uint64_t count = 0, unsearched = 0, exact = 0, dbs = 0;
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
    if (!u64(exact) || exact > count) return {};
    for (uint64_t i = 0; i < exact; ++i) {
      uint64_t offset = 0;
      if (!u64(offset) || offset >= count) return {};
      piece->exact.push_back(static_cast<uint32_t>(offset));
    }
    uint64_t left = 0;
    if (!u64(left) || left > count) return {};
    for (uint64_t i = 0; i < left; ++i) {
      uint64_t offset = 0;
      if (!u64(offset) || offset >= count) return {};
      piece->leftToTexts.push_back(static_cast<uint32_t>(offset));
    }
    piece->Index();
    if (!u64(dbs) || dbs > count) return {};
    bool whole = true;
    for (uint64_t d = 0; d < dbs; ++d) {
      uint64_t length = 0;
      if (!u64(length) || length == 0 || length > in.size()) return {};
      hs_database_t* db = nullptr;
      // A database of another version or processor is refused here: its piece is compiled again.
      if (hs_deserialize_database(in.data(), length, &db) == HS_SUCCESS) piece->dbs.push_back(Owned(db));
      else whole = false;
      in.remove_prefix(length);
    }
    if (whole) pieces.emplace(piece->key, std::move(piece));
  }
  return pieces;
}

}  // namespace platform
