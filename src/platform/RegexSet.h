#pragma once
// Many expressions searched in one pass over a text, read as Regex reads them by default
// (letter case ignored). A pass finds the expressions that may match: it never misses one that
// Regex would match, and may name a few that Regex then does not, so a caller confirms each
// with Regex. The cost of a pass is the text's, whatever the number of expressions.
//
// The expressions are compiled in pieces of a few thousand, cut where an expression's own text
// says (so an insert or a delete changes one piece, not all that follow). A compiled piece is
// named by a key made of its expressions and the library's version, so that pieces can be kept
// from one set to the next and in a file between runs. The compile takes minutes for a long
// list and much memory for some: the program has it done by a process of its own
// (src/listmaker/), which hands the pieces over through that file.
//
// Constructs the pass cannot take (\K, \R, \G, recursion, back references, control verbs,
// Unicode properties, an expression that matches the empty text, ...) leave their expression
// out of every pass: such an expression is searched on its own (Unsearched()), at a cost per
// expression. So does one that the library could not compile within the memory it may take.
// The pass is given a form of each expression that may match more (regexforms::PassForm), so
// that no expression costs its compile more than its budget.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Regex.h"

struct hs_scratch;
struct hs_database;

namespace platform {

// The SHA-256 digest of `bytes` (32 bytes), which the files the sets are kept in are checked by;
// and of a row of texts, each with its length.
std::string Sha256(std::string_view bytes);
std::string Sha256(const std::vector<std::string>& texts);

class RegexSet {
 public:
  RegexSet() = default;
  ~RegexSet();
  RegexSet(const RegexSet&) = delete;
  RegexSet& operator=(const RegexSet&) = delete;

  // The compiled form of a run of consecutive expressions; shared read-only.
  class Piece;
  class Prefilter;
  using PieceRef = std::shared_ptr<const Piece>;
  // Pieces compiled before, by key (null when there is none).
  using KeptPieces = std::unordered_map<std::string, PieceRef>;

  // The set of `patterns` (position = id); an empty pattern matches nothing and takes part in
  // no pass. Pieces found in `kept` are taken as they are; the others are compiled on all cores
  // but one at the caller's priority, and `compiled` counts them. A piece that cannot be
  // compiled whole (out of memory) is compiled again after the others, alone, in parts as small
  // as it takes; an expression that cannot be compiled even alone is searched on its own and
  // added to `refused`. Null when `stop` answers true between two pieces, or when no room for a
  // pass could be had.
  static std::shared_ptr<const RegexSet> Make(const std::vector<std::string>& patterns, const KeptPieces& kept,
                                              const std::function<bool()>& stop, size_t& compiled,
                                              std::vector<uint32_t>* refused = nullptr);
  // The set of `patterns` at once, of the pieces found in `kept` alone, made in a fraction of a
  // second whatever their number: until a set is made, the expressions of the others are named
  // by the literal texts each requires (regexforms::RequiredLiterals), in one pass over a text
  // that names an expression only where one of its texts stands whole; those that require none
  // are searched on their own (Unsearched()). Null when no room for a pass could be had.
  static std::shared_ptr<const RegexSet> FromKept(const std::vector<std::string>& patterns, const KeptPieces& kept);

  // The index of a set FromKept made of no kept piece (the texts each expression requires), as
  // bytes to keep beside the pieces, and that set again of those bytes: the same set in a small
  // part of its make's time. None where the bytes are not of these patterns (nor of this way of
  // naming them), or not whole: every place they hold is checked against what they hold.
  std::string EarlyIndex(const std::vector<std::string>& patterns) const;
  static std::shared_ptr<const RegexSet> FromEarlyIndex(const std::vector<std::string>& patterns,
                                                        std::string_view bytes);

  // Adds the ids of the expressions that may match `subject` to `ids` (each once, ascending);
  // an expression of Unsearched() is never added. Those of them that the pass holds exactly go
  // to `held` too: each matches `subject` as Regex reads it, which a search of the expression
  // alone (ExactText) then finds in one pass, so no search by backtracking decides them. Every
  // id a piece's database names is checked against the piece: one that names ids it does not
  // hold is not its piece's, and all of that piece's expressions are candidates, none held,
  // from then on (MisfitKeys()). False, with nothing added, when the thread's search time
  // (Regex::Deadline) is spent: that counts as a refused search.
  bool Candidates(std::string_view subject, std::vector<uint32_t>& ids, std::vector<uint32_t>* held = nullptr) const;
  // The most required texts that one window of the pass by texts stands for (0 without that
  // pass): a text is indexed by its rarest window, so rows that share their start cost a message
  // that holds the start no more than rows that do not.
  size_t BusiestTextWindow() const;
  // The most expressions held by pieces' databases that require no text (named by no text) that
  // a set passes over by a database of their own; beyond them, their pieces are scanned in every
  // text.
  static constexpr size_t kMostAlone = 64;
  // The expressions no pass takes, in ascending order: each must be searched on its own.
  const std::vector<uint32_t>& Unsearched() const { return m_unsearched; }

  size_t PieceCount() const { return m_pieces.size(); }
  // Whether every piece is compiled and its databases are its own: no expression is named by its
  // texts alone, and no piece names every one of its expressions.
  bool Whole() const;
  // The keys of the pieces whose database named an expression the piece does not hold: they are
  // to be compiled again, never taken from where they were kept.
  std::vector<std::string> MisfitKeys() const;
  bool Misfit() const { return m_anyMisfit.load(std::memory_order_relaxed); }
  // Adds this set's pieces to `pieces` by key.
  void AddPieces(KeptPieces& pieces) const;

  // Whether a pass holds `pattern` exactly where a set is made of it: its pass form is the
  // expression itself and the library takes it as it stands (a large set may still widen one
  // that it cannot compile so within its memory). False for one that does not compile.
  static bool HoldsExactly(const std::string& pattern);

  // The text of the first match of an expression that a pass holds exactly, in a text the pass
  // named it in, found by passes of the expression alone whose cost grows with the text alone
  // (compiled at its first search; shared read-only). The pass's verdict is the answer: never
  // not decided, whatever the thread's search time.
  class ExactText {
   public:
    explicit ExactText(const Regex& regex);
    ~ExactText();
    ExactText(const ExactText&) = delete;
    ExactText& operator=(const ExactText&) = delete;
    // A match, with its text in `whole`, or none where the expression alone matches nowhere (a
    // pass that named it wrongly). The text: where the expression alone tells where its matches
    // begin, the match as Regex reads it from where the first begins (within its limits and the
    // thread's time), else the longest that begins there; where it tells only where they end
    // (some nested bounded repeats are too large for more), a match that ends where the first
    // ends, from the earliest place where one does within 256 bytes before the latest (mostly
    // PCRE2's), or, past a few times the text's bytes of passes, a text that ends there and holds
    // one; empty where passes alone cannot tell (an anchor or a word boundary, no compile alone).
    Regex::Found Find(std::string_view subject, std::string& whole) const;

   private:
    struct Compiled;
    const Regex& m_regex;
    mutable std::once_flag m_once;
    mutable std::unique_ptr<Compiled> m_compiled;
  };

  // The pieces as a file holds them, written whole (0600, under a temporary name first);
  // false when it could not be written. A digest of the whole ends the file.
  static bool SavePieces(const std::filesystem::path& file, const KeptPieces& pieces);
  // Such a file written a piece at a time, so that the pieces need not be held together: each
  // is written as it is added (a key once), under a temporary name that Close puts in place.
  // Dropped without Close, nothing is kept.
  class PieceFile {
   public:
    explicit PieceFile(const std::filesystem::path& file);
    ~PieceFile();
    PieceFile(const PieceFile&) = delete;
    PieceFile& operator=(const PieceFile&) = delete;
    bool Add(const PieceRef& piece);  // false once a write failed
    bool Close();                     // false when the file could not be written whole

   private:
    struct Writing;
    std::filesystem::path m_file, m_building;
    std::unique_ptr<Writing> m_writing;
  };
  // The pieces of `patterns` that `kept` lacks compiled as Make does (`oneAtATime`: a compile at
  // a time, each with all the memory there is), each handed to `take` with those `kept` holds as
  // soon as it is had, and kept nowhere here: a make that writes them to a file holds one at a
  // time beside its compiles. False when `stop` answers true between two pieces.
  static bool MakePieces(const std::vector<std::string>& patterns, const KeptPieces& kept,
                         const std::function<bool()>& stop, const std::function<void(const PieceRef&)>& take,
                         size_t& compiled, std::vector<uint32_t>* refused, bool oneAtATime = false);
  // The pieces of such a file; none from a file that is missing, damaged, or written by
  // another version of the library or for another kind of processor.
  static KeptPieces LoadPieces(const std::filesystem::path& file);

 private:
  struct Placed {
    PieceRef piece;
    uint32_t first = 0;       // the id of its first expression
    bool scanAlways = true;   // else only where the pass by texts names one of its expressions
  };
  // The piece that holds expression `id`.
  size_t PieceOf(uint32_t id) const;
  // The pieces taken from `kept`, the others compiled unless `compileUnless` is null (each
  // expression of theirs then searched on its own) or answers true between two pieces.
  static std::shared_ptr<const RegexSet> Assemble(const std::vector<std::string>& patterns, const KeptPieces& kept,
                                                  const std::function<bool()>* compileUnless, size_t& compiled,
                                                  std::vector<uint32_t>* refused,
                                                  const std::function<void(const PieceRef&)>* take,
                                                  bool oneAtATime = false);
  // The expressions of `ids`, held by pieces' databases and named by no text, in a database of
  // their own that every pass scans; false where it cannot be had (too many, or no compile).
  bool MakeAloneDatabase(const std::vector<std::string>& patterns, const std::vector<uint32_t>& ids);
  // The room of every pass grown to take `db` too; false where it cannot be had.
  bool GrowScratch(const hs_database* db);
  struct FreeScratch {
    void operator()(hs_scratch* s) const;
  };
  // A pass's room: one of the spares, or a copy of the set's own when none is spare. Spares
  // serve any thread, so a new relay session does not make its own.
  hs_scratch* TakeScratch() const;
  void GiveBackScratch(hs_scratch* scratch) const;

  std::vector<Placed> m_pieces;
  mutable std::vector<std::atomic<bool>> m_misfits;  // per piece, its database named ids past it
  mutable std::atomic<bool> m_anyMisfit{false};
  std::vector<uint32_t> m_unsearched;
  // Of the expressions of pieces not compiled, and of those the pieces' databases hold (m_gated).
  std::shared_ptr<const Prefilter> m_prefilter;
  std::vector<bool> m_gated;  // by id: its database decides it; its texts only name its piece
  std::vector<bool> m_plain;  // by id, of those: plain text, decided by its text standing whole
  std::shared_ptr<hs_database> m_alone;  // those of them that require no text: scanned always
  std::vector<uint32_t> m_aloneIds;        // by the alone database's ids
  std::vector<bool> m_aloneExact;
  bool m_whole = true;
  std::unique_ptr<hs_scratch, FreeScratch> m_scratch;  // room for a pass over every piece
  mutable std::mutex m_spareMutex;
  mutable std::vector<hs_scratch*> m_spare;  // at most one per thread searching at once
};

}  // namespace platform
