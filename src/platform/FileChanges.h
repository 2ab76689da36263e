#pragma once
// Whether a file may have changed since a caller last asked, from the kernel's change
// notices for the file's folder. Exact where file times are coarse, and costs one read of
// the notices instead of a stat. Where notices cannot be had, every question says yes.
#include <cstdint>
#include <filesystem>

namespace platform {

// `mark` is the caller's own (0 before the first question, which always says yes).
bool FileMayHaveChanged(const std::filesystem::path& file, uint64_t& mark);

// Every watched file counts as changed: what was read from them meanwhile is read again (their
// folder was put back in reach after reads were refused).
void AllWatchedFilesMayHaveChanged();

// A folder's change count, from the kernel's notices for the folder itself: anything made,
// written, removed, renamed or changed in it (but the hidden files of named locks, made and
// removed while they are held), and the folder going (moved away, deleted), raise it. One folder put in the place of another is followed there. For one caller at a time.
class FolderWatch {
 public:
  explicit FolderWatch(const std::filesystem::path& folder);
  // Differs between two calls when anything in the folder at the path may have changed in
  // between; 0 when that cannot be known (no notices for it: no such folder, no notices at all).
  uint64_t Generation() const;

 private:
  std::filesystem::path m_folder;
  void* m_watched;
};

// A watched file's change count, for callers on many threads: while no notice waits, a
// question takes no lock and reads no file (one look at the notice queue).
class FileWatch {
 public:
  explicit FileWatch(const std::filesystem::path& file);
  const std::filesystem::path& File() const { return m_file; }
  // Differs between two calls when the file may have changed in between; 0 when that
  // cannot be known (the caller then reads the file each time).
  uint64_t Generation() const;

 private:
  std::filesystem::path m_file;
  void* m_watched;  // the registry's entry for the file; entries live as long as the process
};

}  // namespace platform
