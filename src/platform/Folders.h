#pragma once
// Where the program's files live on Linux:
//  - the user's Preferences folder: $XDG_CONFIG_HOME (default ~/.config)
//  - the shared Application Support folder: $XDG_DATA_HOME (default ~/.local/share)
//  - the application folder: $BRISKO_APP_DIR, else the executable's folder
//  - the folder for the logs "beside the application": the application folder when
//    writable, else $XDG_STATE_HOME/Brisko (default ~/.local/state/Brisko)
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

std::optional<fs::path> PreferencesFolder();
std::optional<fs::path> ApplicationSupportFolder();
fs::path ApplicationFolder();
fs::path LogFolder();
// The user's own state folder, $XDG_STATE_HOME/Brisko (default ~/.local/state/Brisko), whatever
// the data folder's path: what every copy of the program run by the user finds.
fs::path StateFolder();
// Where a file left for the next run (the quit's note) may stand, in the order a writer tries
// them: the logs' two folders (the application folder, then the state folder, whichever takes
// writes now), `dataFolder`, and $XDG_RUNTIME_DIR/Brisko (in memory: writable when the home is
// full or read-only). The next run looks in each of them, as its logs may go elsewhere.
std::vector<fs::path> NextRunFolders(const fs::path& dataFolder);

// Whether a file of that name is a named lock's (NamedLock): hidden, made and removed while it
// is held.
bool IsNamedLockFile(std::string_view name);
// "" when this process may read and write `path` (a file or a folder), else why not.
std::string NotWritable(const fs::path& path);
// Creates a folder (and its parents) readable by the user alone; true when it exists after.
bool CreatePrivateFolder(const fs::path& folder);
// Appends one line (text plus "\n") to a file created 0600; false when it cannot be written.
bool AppendLine(const fs::path& file, const std::string& line);
// The same for a line given in pieces, written one after the other.
bool AppendLine(const fs::path& file, const std::vector<std::string_view>& pieces);
// A file that lines are appended to, created 0600 at the first line and kept open from
// then on, for a writer that appends often.
class AppendFile {
 public:
  explicit AppendFile(fs::path file) : m_file(std::move(file)) {}
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  // One line given in pieces, and "\n"; false when it cannot be written.
  bool AppendLine(const std::vector<std::string_view>& pieces);

 private:
  fs::path m_file;
  int m_fd = -1;
};
// Reads a whole file; nullopt when it cannot be read or holds more than `maxBytes` (it is read
// no further), with why in `error` when one is given.
std::optional<std::string> ReadFile(const fs::path& file, size_t maxBytes = SIZE_MAX, std::string* error = nullptr);
// Reads a whole file that this user alone may read and write, named directly: nullopt, with why
// in `error`, for anything else (a symbolic link, which is not followed; a FIFO or device, which is
// never waited on; another user's file, or one others may read) or what cannot be read or holds
// more than `maxBytes`.
std::optional<std::string> ReadPrivateFile(const fs::path& file, size_t maxBytes, std::string* error = nullptr);
// Reads a file from its start to its end and keeps nothing: the system then holds it in its
// cache, read at the disk's pace.
void ReadAhead(const fs::path& file);
// Writes a whole file, created 0600 or emptied first; false when any of it cannot be written
// (a full disk included).
bool WriteFile(const fs::path& file, std::string_view content);
// The first `count` bytes of a file, fewer when it is shorter; nullopt when it cannot be read.
std::optional<std::string> ReadFileStart(const fs::path& file, size_t count);
// The same for `file` in the folder open as `folder` (a relative name; AT_FDCWD: the working folder).
std::optional<std::string> ReadFileStart(int folder, const fs::path& file, size_t count);
// Forces what was written to a file onto the disk; false when that fails.
bool SyncFile(const fs::path& file);
// A name beside `file` for building or copying it before it takes its own name: hidden, and
// this process's own.
fs::path TemporaryNameBeside(const fs::path& file);
// Gives `from` the name `to` unless a file of that name exists by now (another process made
// it first), and removes `from` either way. Where the file system has no hard links, the
// move replaces.
void MoveUnlessPresent(const fs::path& from, const fs::path& to);
// The device and inode a path names now (links followed); false when it cannot be looked at.
bool FileIdentity(const fs::path& file, uint64_t& device, uint64_t& inode);
// What a folder holds, as one text that changes when a file is added, removed, replaced or
// written (names, identities, sizes and times), the files of its hidden short locks left out;
// empty when the folder cannot be read. Two equal looks a while apart: nothing is being put in.
std::string FolderLook(const fs::path& folder);
// Makes a file readable and writable by the user alone (0600); false when that fails.
bool MakeOwnerOnly(const fs::path& file);
}  // namespace platform
