// The file functions the data-file code builds on: whole writes that say when a byte did not
// go, the start of a file, a flush to the disk that says when it fails, and the move into
// place that never replaces a file another process made first.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/Folders.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {
std::string Content(const fs::path& file) { return platform::ReadFile(file).value_or("<unreadable>"); }
}  // namespace

TEST(Files, WriteFileWritesWholeOwnerOnlyAndSaysWhenItCannot) {
  TempFolder folder("brisko-files");
  const fs::path file = folder.Path() / "list.txt";
  ASSERT_TRUE(platform::WriteFile(file, "a longer first content\n"));
  ASSERT_TRUE(platform::WriteFile(file, "short\n"));  // emptied first: nothing of the first stays
  EXPECT_EQ(Content(file), "short\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(platform::WriteFile(file, ""));
  EXPECT_EQ(Content(file), "");

  EXPECT_FALSE(platform::WriteFile(folder.Path() / "missing" / "list.txt", "x"));
  // A full disk: the open succeeds and the write does not.
  EXPECT_FALSE(platform::WriteFile("/dev/full", std::string(100000, 'x')));
}

TEST(Files, ReadFileStartGivesAtMostTheBytesAsked) {
  TempFolder folder("brisko-files");
  const fs::path file = folder.Path() / "data";
  ASSERT_TRUE(platform::WriteFile(file, std::string("SQLite\0format", 13)));
  EXPECT_EQ(platform::ReadFileStart(file, 6), "SQLite");
  EXPECT_EQ(platform::ReadFileStart(file, 100), std::string("SQLite\0format", 13));  // shorter: all of it
  EXPECT_EQ(platform::ReadFileStart(folder.Path() / "missing", 100), std::nullopt);
}

// A file is read whole whatever its size, its limit said; a pipe, whose size is not known
// before it ends, too.
TEST(Files, ReadFileReadsEveryByteUpToItsLimit) {
  TempFolder folder("brisko-files");
  const fs::path file = folder.Path() / "data";
  // Compared whole, said by size: a difference is not printed byte by byte.
  auto same = [](const std::optional<std::string>& read, const std::string& bytes) {
    return read && *read == bytes;
  };
  for (const size_t size : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{3} << 20}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    ASSERT_TRUE(platform::WriteFile(file, bytes));
    EXPECT_TRUE(same(platform::ReadFile(file), bytes)) << size;
    std::string error;
    EXPECT_TRUE(same(platform::ReadFile(file, size, &error), bytes)) << size;
    if (size > 0) {
      EXPECT_FALSE(platform::ReadFile(file, size - 1, &error).has_value()) << size;
      EXPECT_NE(error.find("larger than"), std::string::npos) << error;
    }
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string piped(200000, 'p');
  std::thread writer([&] {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);  // a reader that ends early: EPIPE, no signal
    for (size_t at = 0; at < piped.size();) {
      const ssize_t n = ::write(ends[1], piped.data() + at, std::min<size_t>(piped.size() - at, 7000));
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(ends[1]);
  });
  const auto read = platform::ReadFile("/proc/self/fd/" + std::to_string(ends[0]));
  ::close(ends[0]);
  writer.join();
  EXPECT_TRUE(same(read, piped)) << (read ? read->size() : 0);
}

// A sync that fails is said: a file that cannot be opened, and files that open but whose data
// cannot be forced onto a disk (fsync answers EINVAL for a device without one and for a pipe).
TEST(Files, SyncFileSaysWhenTheSyncFails) {
  TempFolder folder("brisko-files");
  const fs::path file = folder.Path() / "data";
  ASSERT_TRUE(platform::WriteFile(file, "content"));
  EXPECT_TRUE(platform::SyncFile(file));
  EXPECT_FALSE(platform::SyncFile(folder.Path() / "missing"));
  EXPECT_FALSE(platform::SyncFile("/dev/null"));
  // A writer held open here, so that opening the pipe to read does not wait for one.
  const fs::path pipe = folder.Path() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int writer = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  EXPECT_FALSE(platform::SyncFile(pipe));
  ::close(writer);
}

TEST(Files, MoveUnlessPresentNeverReplacesAFileMadeFirst) {
  TempFolder folder("brisko-files");
  const fs::path item = folder.Path() / "brisko.data";
  const fs::path building = platform::TemporaryNameBeside(item);
  EXPECT_EQ(building.parent_path(), item.parent_path());
  EXPECT_NE(building, item);

  ASSERT_TRUE(platform::WriteFile(building, "first"));
  platform::MoveUnlessPresent(building, item);
  EXPECT_EQ(Content(item), "first");
  EXPECT_FALSE(fs::exists(building));

  // Another process made the file meanwhile: it stays, and the one built here goes.
  ASSERT_TRUE(platform::WriteFile(building, "second"));
  platform::MoveUnlessPresent(building, item);
  EXPECT_EQ(Content(item), "first");
  EXPECT_FALSE(fs::exists(building));
}
