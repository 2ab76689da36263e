#pragma once
// A connection kept open to a data file between uses, so that hot paths neither reopen
// the file nor reread tables that did not change. It notices a file that was replaced
// (another inode) or moved to another folder, and SQLite's data_version tells whether
// another connection committed since the last look.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "platform/Database.h"

namespace modDataFileCache {

class CachedConnection {
 public:
  using Opener = std::function<std::unique_ptr<platform::Database>()>;

  // True when a connection to `item` is open and the file there is still the one opened.
  bool Fits(const std::optional<std::filesystem::path>& item) const;
  // Opens with `open` (which may return null or an unconnected database); true on success.
  bool Reopen(const std::optional<std::filesystem::path>& item, const Opener& open);
  // Fits, else Reopen.
  bool Ensure(const std::optional<std::filesystem::path>& item, const Opener& open);
  void Reset();

  platform::Database* DB() const { return m_db.get(); }
  // Changes whenever the file was reopened or another connection committed to it.
  int64_t Version();

 private:
  std::filesystem::path m_path;
  uint64_t m_dev = 0;
  uint64_t m_ino = 0;
  uint64_t m_generation = 0;  // raised on each reopen, so versions of two files never meet
  std::unique_ptr<platform::Database> m_db;
};

}  // namespace modDataFileCache
