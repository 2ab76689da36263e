// The start-up check of the data files (quick integrity check and tables) on a brisko.data of
// collected mail, 20 and 200 MB: its time with the file in the page cache and after the file's
// pages were dropped from it (as at the first start after a boot), each beside the time to
// read the same file straight through, measured in the same run.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/modDatabase.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void DropFromCache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

void ReadThrough(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  static std::vector<char> buffer(1 << 20);
  while (::read(fd, buffer.data(), buffer.size()) > 0) {
  }
  ::close(fd);
}

template <typename F>
double MedianMs(int rounds, bool cold, const fs::path& file, F&& f) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    if (cold) DropFromCache(file);
    const auto start = Clock::now();
    f();
    times.push_back(Ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

// Collected messages of about 10 KB each until the file holds `megabytes`.
void Fill(int megabytes) {
  auto db = modDatabase::OpenBriskoDatabase();
  std::string body;
  while (body.size() < 10000) body += "A line of a collected message, long enough to look like mail.\r\n";
  db->Begin();
  for (int i = 0; i < megabytes * 100; ++i)
    db->Execute("INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
                "VALUES (0, ?, 'a@example.com', ?, ?)",
                {"subject " + std::to_string(i), "<" + std::to_string(i) + "@example.com>", body + std::to_string(i)});
  db->Commit();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/brisko-bench-check-XXXXXX";
  const fs::path root = ::mkdtemp(pattern);
  for (int megabytes : {20, 200}) {
    const fs::path config = root / std::to_string(megabytes);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    Fill(megabytes);
    modDatabase::OpenPreferencesDatabase();
    const fs::path file = config / "Brisko" / "brisko.data";
    const double size = static_cast<double>(fs::file_size(file)) / 1e6;
    for (bool cold : {false, true}) {
      const double read = MedianMs(3, cold, file, [&] { ReadThrough(file); });
      const double check = MedianMs(3, cold, file, [] {
        if (!modDatabase::CheckDataFiles().empty()) std::fprintf(stderr, "unexpected: a file was refused\n");
      });
      std::printf("brisko.data %6.1f MB, %s: check %8.1f ms, read through %8.1f ms, ratio %.2f\n", size,
                  cold ? "dropped from the page cache" : "in the page cache    ", check, read, check / read);
    }
  }
  fs::remove_all(root);
  return 0;
}
