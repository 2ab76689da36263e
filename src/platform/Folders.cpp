#include "platform/Folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::optional<fs::path> Home() {
  const char* h = std::getenv("HOME");
  if (h == nullptr || *h == '\0') return std::nullopt;
  return fs::path(h);
}

std::optional<fs::path> XdgFolder(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v != nullptr && *v == '/') return fs::path(v);
  auto home = Home();
  if (!home) return std::nullopt;
  return *home / fallback;
}

bool Writable(const fs::path& folder) { return ::access(folder.c_str(), W_OK) == 0; }

}  // namespace

std::optional<fs::path> PreferencesFolder() { return XdgFolder("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> ApplicationSupportFolder() { return XdgFolder("XDG_DATA_HOME", ".local/share"); }

fs::path ApplicationFolder() {
  const char* v = std::getenv("BRISKO_APP_DIR");
  if (v != nullptr && *v != '\0') return fs::path(v);
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

fs::path LogFolder() {
  fs::path app = ApplicationFolder();
  if (Writable(app)) return app;
  auto state = XdgFolder("XDG_STATE_HOME", ".local/state");
  fs::path folder = state ? *state / "Brisko" : fs::temp_directory_path() / "Brisko";
  CreatePrivateFolder(folder);
  return folder;
}

bool CreatePrivateFolder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  if (!fs::is_directory(folder, ec)) return false;
  ::chmod(folder.c_str(), 0700);
  return true;
}

bool AppendLine(const fs::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string data = line + "\n";
  const char* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return ::close(fd) == 0 && ok;
}

std::optional<std::string> ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace platform
