/*
 * Gathers file failures for the code that asked for the work, and separately remembers which were
 * already met. Watches nest: each registers its observer, keeps the one it replaced, passes
 * failures outwards to it and puts it back when destroyed, so they must end in reverse order of
 * construction. The map of met failures is shared and guarded by a mutex.
 */
#include "core/WriteWatch.h"

#include <map>
#include <mutex>
#include <set>

namespace modDatabase {

using platform::DbErrorKind;

std::string WriteFailure::Text() const {
  const std::string name = file.empty() ? std::string("a data file") : file.string();
  std::string what;
  switch (kind) {
    case DbErrorKind::DiskFull: what = "The disk is full: " + name + " could not be written"; break;
    case DbErrorKind::ReadOnly: what = name + " may not be written"; break;
    case DbErrorKind::Damaged: what = name + " is damaged or is not a Brisko data file"; break;
    case DbErrorKind::Busy: what = name + " is kept busy by another program"; break;
    case DbErrorKind::Unavailable: what = name + " cannot be opened or written"; break;
    case DbErrorKind::None:
    case DbErrorKind::Other: what = name + " could not be written"; break;
  }
  return what + (message.empty() ? "." : " (" + message + ").");
}

WriteFailure FailureOf(const platform::Database& db) {
  return {db.ErrorKind(), db.DatabaseFile(), db.ErrorMessage()};
}

// The observer captures this and its address is registered, so a watch must stay where it was
// built.
WriteWatch::WriteWatch()
    : m_observer([this](const platform::Database& db) {
        Add(FailureOf(db));
        // Watches further out see it too.
        if (m_previous != nullptr && *m_previous) (*m_previous)(db);
      }),
      m_previous(platform::SetFileFailureObserver(&m_observer)) {}

WriteWatch::~WriteWatch() { platform::SetFileFailureObserver(m_previous); }

// A repeat of the same kind on the same file is dropped, and the first message stays.
void WriteWatch::Add(const WriteFailure& failure) {
  for (const WriteFailure& known : m_failures)
    if (known.kind == failure.kind && known.file == failure.file) return;
  m_failures.push_back(failure);
}

std::string WriteWatch::Text() const {
  std::string text;
  for (const WriteFailure& failure : m_failures) text += (text.empty() ? "" : "\r\n") + failure.Text();
  return text;
}

namespace {
std::mutex g_loggedMutex;
std::map<std::filesystem::path, std::set<DbErrorKind>> g_logged;
}  // namespace

bool FirstOfItsKind(const WriteFailure& failure) {
  std::lock_guard lock(g_loggedMutex);
  // For one file, DiskFull twice gives true, then false; a Busy after that gives true.
  return g_logged[failure.file].insert(failure.kind).second;
}

void WritesSucceeded(const std::filesystem::path& file) {
  std::lock_guard lock(g_loggedMutex);
  // Forgets every kind for the file, not just the last one met.
  g_logged.erase(file);
}

}  // namespace modDatabase
