#include "classifiers/modDataFileCache.h"

#include <atomic>

#include "platform/Folders.h"

namespace modDataFileCache {
namespace {
std::atomic<uint64_t> g_generation{0};
}  // namespace

bool CachedConnection::Fits(const std::optional<std::filesystem::path>& item) const {
  if (!db_ || !db_->Connected() || !item || *item != path_) return false;
  uint64_t dev = 0, ino = 0;
  return platform::FileIdentity(path_, dev, ino) && dev == dev_ && ino == ino_;
}

bool CachedConnection::Reopen(const std::optional<std::filesystem::path>& item, const Opener& open) {
  Reset();
  if (!item) return false;
  auto db = open();
  if (!db || !db->Connected()) return false;
  if (!platform::FileIdentity(db->DatabaseFile(), dev_, ino_)) return false;
  path_ = *item;
  db_ = std::move(db);
  generation_ = ++g_generation;
  return true;
}

bool CachedConnection::Ensure(const std::optional<std::filesystem::path>& item, const Opener& open) {
  return Fits(item) || Reopen(item, open);
}

void CachedConnection::Reset() {
  db_.reset();
  path_.clear();
  dev_ = ino_ = 0;
}

int64_t CachedConnection::Version() {
  if (!db_) return -1;
  int64_t v = db_->DataVersion();
  if (v < 0) return -1;
  return static_cast<int64_t>((generation_ << 32) ^ static_cast<uint64_t>(v));
}

}  // namespace modDataFileCache
