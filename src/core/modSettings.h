#pragma once
// What the rating reads for every message besides the general settings (modGeneralSettings):
// the expression lists, the accounts, the rating threshold of "brisko.data" and the countries,
// as immutable snapshots read again when their file changes. Taking a snapshot opens no file
// while the file stands, so a change made by the settings window (or any other writer)
// applies from the next message; a change of the lists, from the first message after a worker
// has made them.
#include <cstdint>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/Regex.h"
#include "platform/RegexSet.h"

namespace modSettings {

struct Account {
  std::string emailAddress;
  std::string properNames;      // as stored: comma-separated
  std::string emailDesignates;  // as stored: comma-separated
};

// An expression of a list compiled at its first search, once, whichever thread asks first, and
// shared read-only from then on: a rating compiles only the expressions a pass names, so that a
// start does not compile every expression of a long list before its first rating.
class LazyRegex {
 public:
  LazyRegex() = default;
  // `compiles`: whether the expression compiles (checked when the list was made).
  LazyRegex(std::string pattern, bool compiles, bool jit = false);
  const platform::Regex* operator->() const { return &Get(); }
  const platform::Regex& operator*() const { return Get(); }
  const platform::Regex& Get() const;
  explicit operator bool() const { return m_state != nullptr; }
  bool Compiles() const { return m_state && m_state->compiles; }
  // Its search where a one-pass set holds it exactly and named it in a text, made at its first use.
  const platform::RegexSet::ExactText& ExactText() const;
  bool Jit() const { return m_state && m_state->jit; }
  // The same compiled form (kept from lists before), not merely the same expression.
  friend bool operator==(const LazyRegex& a, const LazyRegex& b) { return a.m_state == b.m_state; }

 private:
  struct State {
    std::string pattern;
    bool compiles = false;
    bool jit = false;
    std::once_flag once;
    std::unique_ptr<const platform::Regex> regex;
    std::once_flag exactOnce;
    std::unique_ptr<const platform::RegexSet::ExactText> exact;
  };
  std::shared_ptr<State> m_state;
};

// One of the white, black and ignore lists: its expressions in table order, each compiled at its
// first search, and all of them as one set that a single pass over a text searches (the pass
// names the candidates; each is confirmed with its own compiled form).
// An expression that does not compile is left out alone: no set holds it and no check tries it,
// as if the list did not hold it.
struct ExpressionList {
  std::vector<std::string> expressions;
  std::vector<LazyRegex> compiled;
  std::shared_ptr<const platform::RegexSet> set;  // of the expressions that compile
  std::vector<uint32_t> invalid;                  // the expressions that do not compile, ascending
  bool failed = false;                            // its query failed
};

struct Lists {
  ExpressionList white, black, ignore;
};

struct BriskoSettings {
  bool hasThreshold = false;
  std::string threshold;  // RatingThreshold's stored text
};

struct Countries {
  std::unordered_set<std::string> codes;     // every country code, as stored
  std::unordered_set<std::string> filtered;  // the codes the user excludes
  bool codesValid = false;                   // the queries could be run
  bool filteredValid = false;
};

// The lists as last made, for a rating: it never waits while they are made anew. When their
// rows changed, a worker makes them and the previous lists serve until it is done, which takes
// no longer than reading and checking the rows: their one-pass sets are made of the pieces the
// previous lists and the file beside brisko.data hold, and an expression of a piece that neither
// holds is named by the literal texts it requires (or searched one by one where it requires
// none) until its piece is compiled. Where no lists were made yet (the start), the worker's
// first lists serve as soon as their rows are checked, before the kept pieces are read. Until
// those first lists come the caller waits, no longer than its searches may take
// (Regex::Deadline::Until); without them the lists of no expression are answered and the search
// counts as refused (Deadline::TakeRefused), so that the checks that read them are not decided.
// The window's thread never asks.
std::shared_ptr<const Lists> CurrentLists();

// The lists of the rows as stored now, made here when their rows changed (waiting while
// another thread makes them); an expression kept from before keeps its compiled form. The
// pieces that neither the previous lists nor the file hold are compiled by the program
// brisko-listmaker in a process of its own (listmaker::MakeApart), which keeps them in the file
// with the pieces of these lists alone; once it has, the lists are made again of the file, their
// sets whole. Where it could not make them (it crashed, it was killed), the lists are searched as
// before it until their rows change, and the log says so. The start-up's worker and a worker
// after a save of a list ask this.
std::shared_ptr<const Lists> MakeLists();

// The make itself, from the lists it replaces (null at the start): the previous lists when no
// row changed and their sets are whole; where there are none, `offer` is handed lists as soon as
// their rows are checked, every expression named by its texts, before the kept pieces are read.
std::shared_ptr<const Lists> MakeListsFrom(const std::shared_ptr<const Lists>& previous,
                                           const std::function<void(std::shared_ptr<const Lists>)>& offer);

// Whether lists were made (their sets whole or not).
bool ListsMade();
// Ends the makes apart under way as the quit does: each ends stopped, keeps nothing and is not
// said as failed; a make asked for while one ran starts when it has ended.
void EndMakesApart();
// Whether the lists now made have their one-pass sets whole, every piece compiled; asking
// starts a make where the lists are due to be made again.
bool ListsWhole();

// Each as last read: while its file cannot be read (moved away, damaged) the value read before
// serves on; null while none was ever read.
std::shared_ptr<const std::vector<Account>> CurrentAccounts();
std::shared_ptr<const BriskoSettings> CurrentBriskoSettings();
std::shared_ptr<const Countries> CurrentCountries();

}  // namespace modSettings
