/*
 * Checks that mail saved through modDatabase ends up in the training, reporting and forwarding
 * tables once per message, and that friends are kept by bare address. Tests save a message text,
 * then read the stored rows back with SQL through a database handle of their own. The simple cases
 * cover the message key, refused texts and the forwarding rule. Two cases run threads: one races
 * writers on the same message, the other holds the file's lock and an exclusive transaction while
 * three writers must wait. That second case depends on its order: the holder first, then the count
 * of open files, then the writers, then the release.
 */
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "support/Patience.h"
#include "support/Rows.h"
#include "support/TestEnv.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "dns/modDNSHelpers.h"
#include "platform/Database.h"
#include "platform/NamedLock.h"

namespace {

// Each header line must bring its own CRLF; the one added here is then the empty line that ends
// the headers.
std::string Message(const std::string& headers, const std::string& body = "Hello.\r\n") {
  return headers + "\r\n" + body;
}

const std::string kWithId = Message(
    "From: Ann <ann@example.com>\r\nTo: bob@example.org\r\nSubject: Lunch\r\nMessage-ID: <1@example.com>\r\n");
// Without a Message-ID the save has to supply a key of its own.
const std::string kWithoutId =
    Message("From: ann@example.com\r\nTo: bob@example.org\r\nSubject: No key\r\n");

// Gives the first column of the first row, so it also reads a plain field. A failed query or an
// empty result gives -1, which no expected count can match.
int64_t Count(const std::string& sql) {
  auto rs = modDatabase::OpenBriskoDatabase()->Query(sql);
  return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
}

// How many descriptors of this process have `file` open.
int OpenFilesOf(const std::filesystem::path& file) {
  std::error_code error;
  // The links under /proc/self/fd name resolved paths, so the file's path must be resolved too
  // before comparing.
  const auto wanted = std::filesystem::canonical(file, error);
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    // A descriptor may close between the listing and this read; the error code keeps that from
    // throwing.
    std::error_code unread;
    if (std::filesystem::read_symlink(fd.path(), unread) == wanted) ++count;
  }
  return count;
}

// Whether the thread `tid` sleeps in the system's wait for a lock (a futex).
bool WaitsOnALock(pid_t tid) {
  // 0 means the writer has not stored its thread id yet.
  if (tid == 0) return false;
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  // The file starts with the number of the call the thread is blocked in. For a running thread it
  // holds a word instead, so the extraction fails and the answer is false.
  return (syscall >> number) && number == SYS_futex;
}

class CollectionsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so no test shares this environment with
  // another.
  TestEnv env;
};

TEST_F(CollectionsTest, EachCollectionHoldsAMessageOnce) {
  // The second pass saves the same Message-ID again and must add no row.
  for (int i = 0; i < 2; ++i) {
    modDatabase::SaveTrainingMessage(kWithId, modDatabase::TrainingStatus::kGood);
    modDatabase::SaveReportingMessage(kWithId, "From Apple Script");
    modDatabase::SaveForwardingMessage(kWithId);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM TrainingMessages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ReportingMessages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ForwardQueue"), 1);

  auto rs = modDatabase::OpenBriskoDatabase()->Query(
      "SELECT status, messagesubject, messagefrom, messageguid, messagecontent FROM TrainingMessages");
  ASSERT_TRUE(rs && !rs->AtEnd());
  EXPECT_EQ(rs->Field("status").IntegerValue(), 1);
  EXPECT_EQ(rs->Field("messagesubject").StringValue(), "Lunch");
  EXPECT_EQ(rs->Field("messagefrom").StringValue(), "Ann <ann@example.com>");
  EXPECT_EQ(rs->Field("messageguid").StringValue(), "<1@example.com>");
  EXPECT_EQ(rs->Field("messagecontent").StringValue(), kWithId);
  EXPECT_EQ(Count("SELECT excludedcountry FROM ReportingMessages"), 0);
  EXPECT_EQ(Count("SELECT messagestatus FROM ForwardQueue"), 0);
}

TEST_F(CollectionsTest, MessagesWithoutKeyAreNeverMergedWithinARun) {
  modDatabase::SaveTrainingMessage(kWithoutId, modDatabase::TrainingStatus::kCollected);
  modDatabase::SaveTrainingMessage(kWithoutId, modDatabase::TrainingStatus::kCollected);
  // Two distinct keys prove both rows exist; a shared key or a dropped second save would give 1.
  EXPECT_EQ(Count("SELECT COUNT(DISTINCT messageguid) FROM TrainingMessages"), 2);
}

TEST_F(CollectionsTest, KeyIsTheFirstHeaderWhoseNameContainsMessageId) {
  modDatabase::SaveTrainingMessage(
      Message("Resent-Message-Id: <resent@x>\r\nFrom: a@x.com\r\nSubject: s\r\nMessage-ID: <orig@x>\r\n"),
      modDatabase::TrainingStatus::kCollected);
  auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT messageguid FROM TrainingMessages");
  ASSERT_TRUE(rs && !rs->AtEnd());
  EXPECT_EQ(rs->Field("messageguid").StringValue(), "<resent@x>");
}

TEST_F(CollectionsTest, TextsThatAreNotMessagesAreRefused) {
  // The first text lacks the empty line after its headers, the second has it but only two header
  // fields; kWithoutId, with three, is stored.
  const std::string texts[] = {
      "From: a@example.com\r\nTo: b@example.com\r\nSubject: no empty line\r\n",
      Message("From: a@example.com\r\nSubject: two fields\r\n"),
      "",
  };
  for (const auto& t : texts) {
    modDatabase::SaveTrainingMessage(t, modDatabase::TrainingStatus::kCollected);
    modDatabase::SaveReportingMessage(t, "");
    modDatabase::SaveForwardingMessage(t);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM TrainingMessages"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ReportingMessages"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ForwardQueue"), 0);
}

TEST_F(CollectionsTest, ConcurrentWritersStoreAMessageOnce) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const std::string message = Message("From: a@x.com\r\nTo: b@x.com\r\nSubject: race\r\nMessage-ID: <race" +
                                        std::to_string(round) + "@x>\r\n");
    // Holds all eight threads until the last arrives, so that their saves overlap.
    std::latch start(8);
    // Declared after the message and the latch, so the threads are joined before the things they
    // refer to are destroyed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        modDatabase::SaveTrainingMessage(message, modDatabase::TrainingStatus::kCollected);
        modDatabase::SaveReportingMessage(message, "");
        modDatabase::SaveForwardingMessage(message);
      });
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM TrainingMessages"), kRounds);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ReportingMessages"), kRounds);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ForwardQueue"), kRounds);
}

// A compress holds the file's lock and keeps every connection out of the file while it copies
// it, on a large file longer than a connection waits (5 s). A message collected, reported or
// queued for forwarding meanwhile waits for it and is stored, instead of being lost to a
// connection the file refused.
TEST_F(CollectionsTest, MessagesSavedDuringACompressWaitForIt) {
  modDatabase::OpenBriskoDatabase();  // the file and its tables
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false, released = false;
  std::jthread compress([&] {
    platform::NamedLockGuard lock("protectbrisko");
    platform::Database db(env.BriskoFolder() / "brisko.data");
    const bool exclusive = db.Connect() && db.Execute("BEGIN EXCLUSIVE");
    std::unique_lock<std::mutex> hold(mutex);
    held = exclusive;
    changed.notify_all();
    // The time limit matters when an assertion fails: the test then returns without setting
    // released, and joining the writers would otherwise wait forever on the lock held here.
    changed.wait_for(hold, std::chrono::minutes(2), [&] { return released; });
    db.Execute("ROLLBACK");
  });
  {
    std::unique_lock<std::mutex> hold(mutex);
    changed.wait(hold, [&] { return held; });
  }
  // Taken while the compress has its connection open, so that one is already in the count.
  const int filesBefore = OpenFilesOf(env.BriskoFolder() / "brisko.data");
  std::atomic<int> saved{0};
  std::vector<std::atomic<pid_t>> tids(3);
  std::vector<std::jthread> writers;
  const auto writer = [&](size_t n, std::function<void()> save) {
    // The save and its index are copied into the thread, because this call returns before the
    // thread is done with them.
    writers.emplace_back([&tids, &saved, n, save = std::move(save)] {
      // The kernel's thread id is what /proc/self/task uses; std::thread::id would not find the
      // entry.
      tids[n] = ::gettid();
      save();
      ++saved;
    });
  };
  writer(0, [] { modDatabase::SaveTrainingMessage(kWithId, modDatabase::TrainingStatus::kCollected); });
  writer(1, [] { modDatabase::SaveReportingMessage(kWithId, "From Apple Script"); });
  writer(2, [] { modDatabase::SaveForwardingMessage(kWithId); });
  // Every writer waits for the lock without having opened the file; one that opened it first
  // shows as one more open file (and gives up once its busy time is over).
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        // The first two conditions are failures; they end the wait early so that the expectations
        // below can name them.
        return saved > 0 || OpenFilesOf(env.BriskoFolder() / "brisko.data") > filesBefore ||
               std::all_of(tids.begin(), tids.end(), [](const std::atomic<pid_t>& tid) { return WaitsOnALock(tid); });
      },
      testsupport::kPatience));
  EXPECT_EQ(saved, 0) << "a writer went on while the compress held the file";
  EXPECT_EQ(OpenFilesOf(env.BriskoFolder() / "brisko.data"), filesBefore) << "a writer opened the file before the lock";
  {
    // Set under the mutex, so the change cannot slip in between the compress thread's check and
    // its sleep.
    std::lock_guard<std::mutex> hold(mutex);
    released = true;
  }
  changed.notify_all();
  // Joins the writers, so their saves are over before the rows are counted.
  writers.clear();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM TrainingMessages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ReportingMessages"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ForwardQueue"), 1);
}

TEST_F(CollectionsTest, ReportingMarksCountryFaults) {
  modDatabase::SaveReportingMessage(kWithId, "X-BRISKO-RATING: SPAM\r\nx-brisko-reason: country fault (XX)\r\n");
  EXPECT_EQ(Count("SELECT excludedcountry FROM ReportingMessages"), 1);
}

TEST_F(CollectionsTest, ForwardingNeedsAForwardAddressInToOrCC) {
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetForwards({{"", "fwd@example.com"}}); }));
  modDatabase::SaveForwardingMessage(kWithId);  // To: bob@example.org
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ForwardQueue"), 0);

  modDatabase::SaveForwardingMessage(
      Message("From: a@x.com\r\nTo: bob@example.org\r\nCc: Fwd <FWD@example.com>\r\nSubject: cc\r\n"
              "Message-ID: <cc@x>\r\n"));
  modDatabase::SaveForwardingMessage(
      Message("From: a@x.com\r\nTo: xfwd@example.com.au\r\nSubject: inside\r\nMessage-ID: <in@x>\r\n"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ForwardQueue"), 2);
}

TEST_F(CollectionsTest, AddFriend) {
  EXPECT_TRUE(modDatabase::AddFriend("Ann Example <Ann@Example.com>"));
  EXPECT_FALSE(modDatabase::AddFriend("ANN@EXAMPLE.COM"));
  // True does not mean a row was added: this text has no address, and the table still holds one
  // friend.
  EXPECT_TRUE(modDatabase::AddFriend("no address here"));
  auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT emailaddress FROM Friends");
  ASSERT_TRUE(rs && !rs->AtEnd());
  EXPECT_EQ(rs->Field("emailaddress").StringValue(), "ann@example.com");
  EXPECT_EQ(rs->RecordCount(), 1u);
}

}  // namespace
