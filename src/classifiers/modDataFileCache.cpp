/*
 * Holds one connection across uses: Ensure keeps it while Fits accepts it and otherwise has Reopen
 * replace it, and Version gives a number to compare between looks.
 */
#include "classifiers/modDataFileCache.h"

#include <atomic>

#include "platform/Folders.h"

namespace modDataFileCache {
namespace {
std::atomic<uint64_t> g_generation{0};
}  // namespace

bool CachedConnection::Fits(const std::optional<std::filesystem::path>& item) const {
  if (!m_db || !m_db->Connected() || !item || *item != m_path) return false;
  uint64_t dev = 0, ino = 0;
  return platform::FileIdentity(m_path, dev, ino) && dev == m_dev && ino == m_ino;
}

bool CachedConnection::Reopen(const std::optional<std::filesystem::path>& item, const Opener& open) {
  // Dropped first, so that after a failed reopen Fits is false and Version gives -1.
  Reset();
  if (!item) return false;
  auto db = open();
  if (!db || !db->Connected()) return false;
  if (!platform::FileIdentity(db->DatabaseFile(), m_dev, m_ino)) return false;
  m_path = *item;
  m_db = std::move(db);
  // The counter is shared by the whole process, so two CachedConnection objects get different
  // generations too.
  m_generation = ++g_generation;
  return true;
}

bool CachedConnection::Ensure(const std::optional<std::filesystem::path>& item, const Opener& open) {
  return Fits(item) || Reopen(item, open);
}

void CachedConnection::Reset() {
  m_db.reset();
  m_path.clear();
  m_dev = m_ino = 0;
}

int64_t CachedConnection::Version() {
  if (!m_db) return -1;
  int64_t v = m_db->DataVersion();
  if (v < 0) return -1;
  // Generation 3 with data version 5 gives 12884901893.
  return static_cast<int64_t>((m_generation << 32) ^ static_cast<uint64_t>(v));
}

}  // namespace modDataFileCache
