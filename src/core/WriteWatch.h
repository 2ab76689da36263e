#pragma once
// Failed writes carried to the caller. A statement on a data file that fails for the file's
// sake (a full disk, a damaged, read-only or busy file; not a mistake in the statement) is
// seen by every watch that stands on the calling thread, however deep the call that made it.
// A command, a settings save or a collecting step puts a watch around its work and so knows
// whether what it was asked to store was stored, and which file failed.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Database.h"

namespace modDatabase {

struct WriteFailure {
  platform::DbErrorKind kind = platform::DbErrorKind::None;
  std::filesystem::path file;
  std::string message;  // the database's own words

  // What happened, for the user, naming the file, e.g.
  // "The disk is full: /home/ann/.config/Brisko/brisko.data could not be written (database or disk is full)."
  std::string Text() const;
};

// The failure a database reports now.
WriteFailure FailureOf(const platform::Database& db);

class WriteWatch {
 public:
  WriteWatch();
  ~WriteWatch();
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  bool Failed() const { return !m_failures.empty(); }
  // One entry per file and kind, in the order they first failed.
  const std::vector<WriteFailure>& Failures() const { return m_failures; }
  // The failures' texts, one line each; "" when there was none.
  std::string Text() const;
  // A failure seen by other means (a file refused before any statement ran).
  void Add(const WriteFailure& failure);

 private:
  platform::FileFailureObserver m_observer;
  const platform::FileFailureObserver* m_previous;
  std::vector<WriteFailure> m_failures;
};

// While it stands, failed statements on the calling thread tell no watch: for statements that
// only probe a file (is it whole, does it hold a table), build one under another name, or whose
// failures the caller says itself (the records of sends).
class Unwatched {
 public:
  Unwatched() : m_previous(platform::SetFileFailureObserver(nullptr)) {}
  ~Unwatched() { platform::SetFileFailureObserver(m_previous); }
  Unwatched(const Unwatched&) = delete;
  Unwatched& operator=(const Unwatched&) = delete;

 private:
  const platform::FileFailureObserver* m_previous;
};

// For writers that run for every message: true the first time a kind of failure is met on a
// file since its writes last succeeded, so that a full disk is logged once, not once per row.
bool FirstOfItsKind(const WriteFailure& failure);
// A write to `file` succeeded: its next failure is logged again.
void WritesSucceeded(const std::filesystem::path& file);

}  // namespace modDatabase
