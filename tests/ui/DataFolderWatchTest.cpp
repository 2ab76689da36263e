// The run's watch of the data folder, in a process of its own: the folder's lock, once taken,
// is held until the process ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include "core/App.h"
#include "core/modDatabase.h"
#include "core/modSettings.h"
#include "platform/Database.h"
#include "platform/FileChanges.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Net.h"
#include "reporting/clsForward.h"
#include "classifiers/ClassifierFixtures.h"
#include "support/DnsServers.h"
#include "support/FullDisk.h"
#include "support/Patience.h"
#include "support/SmtpPeer.h"
#include "support/Rows.h"
#include "support/StatusWindowFixture.h"
#include "support/UiHarness.h"
#include "support/WordRows.h"
#include "ui/Wiring.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::ProcessLock;

class DataFolderWatchTest : public uitest::StatusWindowTest {
 protected:
  void SetUp() override {
    StatusWindowTest::SetUp();
    ASSERT_EQ(wiring::TakeOneCopyLock(), "");  // as the program's start takes it
    // The start-up's network test reaches this one: the listeners start, "Ready.".
    ASSERT_TRUE(network.Listen(0));
    ASSERT_TRUE(rows::SaveSettings([&](auto& v) { rows::SetNumber(v, modGeneralSettings::kHTTPPort, network.Port()); }));
  }
  fs::path Folder() const { return env.BriskoFolder(); }
  fs::path Beside(const std::string& name) const { return env.Root() / "config" / name; }
  // How often a window of the run said `what`.
  size_t Said(const std::string& what) {
    size_t n = 0;
    for (const auto& asked : runner->asked) n += asked.kind == "told" && asked.text.find(what) != std::string::npos;
    return n;
  }
  // The one window of the folder's state, as last told; "" when none was.
  std::string FolderBox() {
    const auto it = runner->shownIn.find("data folder");
    return it == runner->shownIn.end() ? "" : it->second;
  }
  std::string Status() const { return window->StatusCanvas()->toolTip().toStdString(); }
  static bool Held() { return ProcessLock::LookAtFolder() == ProcessLock::Look::Held; }
  // The folder moved away and a copy of it put in its place, `change` made to the copy first.
  void Replace(const std::string& away, const std::function<void(const fs::path&)>& change = {}) {
    const fs::path copy = Beside("Brisko.copy");
    TestEnv::CopyLiveFolder(Folder(), copy);
    if (change) change(copy);
    fs::rename(Folder(), Beside(away));
    fs::rename(copy, Folder());
  }
  // Runs the event loop (the watch looks every second) until the folder at the path is held.
  bool TakenWithin(std::chrono::seconds limit) {
    return uitest::WaitFor(Held, static_cast<int>(std::chrono::milliseconds(limit).count()));
  }

  // One forwarding turn on this thread, a failed message due again at once.
  static void ForwardingTurn() {
    clsForward forward;
    forward.SetRetryBase(std::chrono::seconds(0));
    if (forward.Initialize()) forward.ForwardEmail();
  }
  // The subjects queued for forwarding in the folder held now, in the order they came.
  static std::vector<std::string> Queued() {
    std::vector<std::string> subjects;
    modDatabase::OpenBriskoDatabase()->ForEach("SELECT messagesubject FROM ForwardQueue ORDER BY messagenumber", {},
                                               [&](const std::vector<platform::DbValue>& row) {
                                                 subjects.push_back(row.at(0).StringValue());
                                               });
    return subjects;
  }

  platform::TcpListener network;
};

// The data folder moved away and the same one put back, twice: each loss is said, and so is each
// return (a loss said once is not said again while it lasts, so a return left unsaid hides the
// next). One window says the folder's state, brought up to date; the status window says the loss
// while it lasts and the run's own state once it is over. Scope: per loss.
TEST_F(DataFolderWatchTest, EachLossOfTheDataFolderAndItsReturnAreSaid) {
  StartUp();
  const std::string ready = Status();
  ASSERT_EQ(ready, "Ready.");
  const fs::path away = Beside("Brisko.away");
  for (size_t time = 1; time <= 2; ++time) {
    fs::rename(Folder(), away);
    ASSERT_TRUE(uitest::WaitFor([&] { return Said("is gone (moved away or deleted)") == time; }))
        << "loss " << time << " was not said";
    EXPECT_NE(Status().find("is gone"), std::string::npos) << Status();
    fs::rename(away, Folder());
    ASSERT_TRUE(uitest::WaitFor([&] { return Said("is back in its place. Nothing was written") == time; }))
        << "return " << time << " was not said";
    EXPECT_NE(FolderBox().find("is back in its place. Nothing"), std::string::npos) << FolderBox();
    EXPECT_EQ(Status(), ready);
    EXPECT_EQ(runner->shownIn.size(), 1u) << "the folder's windows pile up";
  }
  EXPECT_EQ(Said("was replaced"), 0u);
}

// A folder put in the held one's place that something writes to every quarter second (a sync
// client's state file, rewritten in place with its time kept, as copy tools keep it: two looks
// at the folder find it the same, only the kernel's notices tell) is not taken while the writes
// go on, however the looks fall: the watch is also asked right after each write and a moment
// later, as the opens of data files ask it. Once the writes end it is taken, a whole second or
// more after the last. Scope: per change of the folder, whenever it is looked at.
TEST_F(DataFolderWatchTest, AFolderBeingWrittenIsTakenOnlyAfterAWholeSecondWithoutChange) {
  StartUp();
  const fs::path state = Beside("sync.state");
  std::ofstream(state) << "position 00\n";
  Replace("Brisko.old", [&](const fs::path& copy) { fs::copy_file(state, copy / "sync.state"); });
  const auto kept = fs::last_write_time(Folder() / "sync.state");
  Clock::time_point lastWrite;
  for (int write = 0; write < 16; ++write) {
    char position[16];
    std::snprintf(position, sizeof position, "position %02d\n", write);
    std::fstream(Folder() / "sync.state", std::ios::in | std::ios::out | std::ios::binary) << position;
    fs::last_write_time(Folder() / "sync.state", kept);
    lastWrite = Clock::now();
    run->DataFolderReplaced();
    uitest::WaitFor([] { return false; }, 60);
    run->DataFolderReplaced();
    ASSERT_FALSE(uitest::WaitFor(Held, 190)) << "taken " << write << " quarter seconds into the writes";
  }
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  EXPECT_GE(Clock::now() - lastWrite, std::chrono::seconds(1));
}

// A writer that meets the folder replaced, on a thread of its own (a relay's write, say), has the
// run look at it on the window thread at once, before the watch's next look: the run says it when
// only the calls posted to that thread have run, no timer of the watch.
TEST_F(DataFolderWatchTest, AWriterThatMeetsTheFolderReplacedHasTheRunLookAtOnce) {
  StartUp();
  ASSERT_TRUE(modDatabase::DataFolderIsOurs());
  Replace("Brisko.away");
  bool ours = true;
  std::thread([&] { ours = modDatabase::DataFolderIsOurs(); }).join();
  EXPECT_FALSE(ours);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(Said("stands in the place of Brisko's"), 1u);
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
}

// A folder put in place whose data files stay not whole is said, naming the file and what is
// wrong, in the folder's window and on the status window, and stays said there (also after the
// watch looked again) until the file is whole; then the folder is taken and the status says the
// run's state again. Nothing is written into that folder meanwhile. Scope: per state of the folder.
TEST_F(DataFolderWatchTest, DataFilesThatStayNotWholeAreSaidNamingTheFileUntilTheFolderIsWhole) {
  StartUp();
  const std::string ready = Status();
  // Pages enough that a page of words can be spoilt apart from the file's header and schema.
  {
    std::vector<std::pair<std::string, int64_t>> words;
    for (int i = 0; i < 400; ++i) words.emplace_back("word" + std::to_string(i), 1);
    ASSERT_TRUE(rows::AddWords(modCorvianLists::WordList::Bad, words));
  }
  const std::string whole = platform::ReadFile(Folder() / "brisko.data").value_or("");
  const struct {
    const char* what;
    std::function<void(const fs::path&)> spoil;
    const char* said;
  } cases[] = {
      {"only preferences.data", [](const fs::path& f) { fs::remove(f / "brisko.data"); }, "brisko.data is missing"},
      {"a text file as brisko.data",
       [](const fs::path& f) { std::ofstream(f / "brisko.data", std::ios::trunc) << std::string(3000, 't') << "\n"; },
       "brisko.data is not a database"},
      {"a damaged brisko.data",
       [&](const fs::path& f) {
         std::string spoilt = whole;
         for (size_t at = whole.size() - 3 * 4096; at < whole.size() - 4096; ++at) spoilt[at] = '\x5a';
         std::ofstream(f / "brisko.data", std::ios::trunc | std::ios::binary) << spoilt;
       },
       "brisko.data cannot be used"},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Replace("Brisko.old" + std::to_string(round++), c.spoil);
    const std::string look = platform::FolderLook(Folder());
    // Within a minute, as the rule says.
    ASSERT_TRUE(uitest::WaitFor([&] { return FolderBox().find(c.said) != std::string::npos; }, 60000))
        << "not said within a minute: " << FolderBox();
    EXPECT_NE(Status().find(c.said), std::string::npos) << Status();
    const size_t said = Said(c.said);
    // Looked at again, still not whole: still on the status window, not said again.
    uitest::WaitFor([] { return false; }, 2500);
    EXPECT_NE(Status().find(c.said), std::string::npos) << Status();
    EXPECT_EQ(Said(c.said), said);
    EXPECT_FALSE(Held());
    EXPECT_EQ(platform::FolderLook(Folder()), look) << "written into a folder not held";
    std::ofstream(Folder() / "brisko.data", std::ios::trunc | std::ios::binary) << whole;
    ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
    EXPECT_NE(FolderBox().find("was replaced while Brisko ran"), std::string::npos) << FolderBox();
    EXPECT_EQ(Status(), ready);
    EXPECT_EQ(runner->shownIn.size(), 1u);
    if (HasFailure()) return;
  }
}

// A folder put in place whose countries.data is cut short (and whose brisko.data is missing, so
// that it is not taken): the reads of the reference files that ratings make create nothing in
// it, no working copy put in place and no file made beside, and the countries as last read
// serve on. Scope: per folder not held.
TEST_F(DataFolderWatchTest, NothingIsWrittenInAFolderBeforeItsLockIsHeld) {
  fixtures::WriteCountries(env.AppFolder(), {{"US", 0}, {"RU", 1}});
  StartUp();
  const auto before = modSettings::CurrentCountries();
  ASSERT_TRUE(before && before->codes.count("RU") == 1);
  Replace("Brisko.old", [](const fs::path& copy) {
    fs::remove(copy / "brisko.data");
    fs::resize_file(copy / "countries.data", fs::file_size(copy / "countries.data") / 2);
  });
  const std::string look = platform::FolderLook(Folder());
  for (int read = 0; read < 3; ++read) {
    const auto countries = modSettings::CurrentCountries();
    EXPECT_TRUE(countries && countries->codes == before->codes);
    EXPECT_EQ(modDatabase::OpenCountryDatabase(), nullptr);
    uitest::WaitFor([] { return false; }, 400);  // the watch looks meanwhile
    ASSERT_EQ(platform::FolderLook(Folder()), look) << "written into a folder not held";
  }
  EXPECT_FALSE(Held());
}

// The folders a held copy may stand in: beside the data folder, then beside the program.
std::vector<fs::path> HeldFolders(const fs::path& dataFolder) {
  std::vector<fs::path> folders = {platform::RecordsFolder(dataFolder) / "brisko.held"};
  for (const fs::path& folder : platform::NextRunFolders(dataFolder))
    if (folder != dataFolder) folders.push_back(folder / "brisko.held");
  return folders;
}

// Hams fetched while the data folder is away, and while another put in its place is not taken
// yet, are held beside the program and queued for forwarding in the folder taken next, each
// once, in the order they came. Scope: per fetched copy.
TEST_F(DataFolderWatchTest, HamsFetchedWhileTheFolderIsAwayAreQueuedInTheFolderTakenNext) {
  ASSERT_TRUE(rows::ForwardTo("me@home.test", 25));
  StartUp();
  const auto fetched = [](const std::string& key) {
    modDatabase::SaveForwardingMessage("From: a@b.test\r\nTo: me@home.test\r\nMessage-ID: <" + key +
                                       "@b.test>\r\nSubject: " + key + "\r\n\r\nbody\r\n");
  };
  fetched("before");
  fs::rename(Folder(), Beside("Brisko.away"));
  ASSERT_TRUE(uitest::WaitFor([&] { return Said("is gone (moved away or deleted)") == 1; }));
  fetched("away1");
  fetched("away2");
  fs::rename(Beside("Brisko.away"), Folder());
  // What the return starts (the held copies' adding) is through once the work has ended.
  const auto returned = [&] {
    return Held() && Said("is back in its place. Nothing") == 1 &&
           App::WaitForWork(Clock::now() + testsupport::kPatience);
  };
  ASSERT_TRUE(uitest::WaitFor(returned));
  EXPECT_EQ(Queued(), (std::vector<std::string>{"before", "away1", "away2"}));

  const std::string brisko = platform::ReadFile(Folder() / "brisko.data").value_or("");
  Replace("Brisko.old", [](const fs::path& copy) { fs::remove(copy / "brisko.data"); });
  fetched("coming");
  fetched("away1");  // fetched again: queued once
  std::ofstream(Folder() / "brisko.data", std::ios::binary) << brisko;
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(App::WaitForWork(Clock::now() + testsupport::kPatience));
  EXPECT_EQ(Queued(), (std::vector<std::string>{"before", "away1", "away2", "coming"}));
  for (const fs::path& folder : HeldFolders(Folder()))
    EXPECT_TRUE(!fs::exists(folder) || fs::is_empty(folder)) << folder;
}

// The held copies, as files beside the data folder or the program.
std::vector<fs::path> HeldCopies(const fs::path& dataFolder) {
  std::vector<fs::path> held;
  for (const fs::path& folder : HeldFolders(dataFolder)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      if (entry.path().extension() == ".eml") held.push_back(entry.path());
  }
  return held;
}

// Per held copy: a ham fetched while the folder is away belongs to the brisko.data it was fetched
// for. Another folder put at the path (another user's) never gets it; the file put back does,
// also one held by another process after this one took the folder (as an ending copy holds it);
// where it can be held nowhere, that is said.
TEST_F(DataFolderWatchTest, AHeldCopyGoesToItsOwnFileOnlyWhoeverHeldIt) {
  ASSERT_TRUE(rows::ForwardTo("me@home.test", 25));
  StartUp();
  const auto fetched = [](const std::string& key) {
    modDatabase::SaveForwardingMessage("From: a@b.test\r\nTo: me@home.test\r\nMessage-ID: <" + key +
                                       "@b.test>\r\nSubject: " + key + "\r\n\r\nbody\r\n");
  };
  const auto settled = [] { return App::WaitForWork(Clock::now() + testsupport::kPatience); };
  // Another user's folder: its own identity, its own queue.
  const fs::path other = Beside("Brisko.other");
  TestEnv::CopyLiveFolder(Folder(), other);
  {
    platform::Database db(other / "brisko.data");
    ASSERT_TRUE(db.Connect());
    ASSERT_TRUE(db.Execute("UPDATE DataFile SET identity = 'ffffffffffffffff'"));
  }
  fs::rename(Folder(), Beside("Brisko.away"));
  ASSERT_TRUE(uitest::WaitFor([&] { return Said("is gone (moved away or deleted)") == 1; }));
  fetched("away1");
  ASSERT_EQ(HeldCopies(Folder()).size(), 1u);
  fs::rename(other, Folder());
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(settled());
  ASSERT_TRUE(Queued().empty()) << "another file's folder got the held copy";
  EXPECT_EQ(HeldCopies(Folder()).size(), 1u);

  fs::rename(Folder(), other);
  fs::rename(Beside("Brisko.away"), Folder());
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(uitest::WaitFor([&] { return Queued() == std::vector<std::string>{"away1"}; }));
  EXPECT_TRUE(HeldCopies(Folder()).empty());

  // Held by another process once this one holds the folder again: added all the same.
  fs::rename(Folder(), Beside("Brisko.away"));
  ASSERT_TRUE(uitest::WaitFor([&] { return Said("is gone (moved away or deleted)") == 2; }));
  fetched("late");
  ASSERT_EQ(HeldCopies(Folder()).size(), 1u);
  const fs::path heldLate = HeldCopies(Folder()).front();
  const std::string late = platform::ReadFile(heldLate).value_or("");
  fs::remove(heldLate);
  fs::rename(Beside("Brisko.away"), Folder());
  // The run has taken it back (and added what was held then) before the other process holds one.
  ASSERT_TRUE(uitest::WaitFor([&] { return FolderBox().find("is back in its place. Nothing") != std::string::npos; }));
  ASSERT_TRUE(settled());
  const fs::path building = heldLate.parent_path() / ".late.eml";
  ASSERT_TRUE(platform::WriteFile(building, late));
  fs::rename(building, heldLate.parent_path() / "99999999999999999999-ffffffffffffffff-000001.eml");
  // The watch looks every second: one not added within 20 s is never added.
  ASSERT_TRUE(uitest::WaitFor([&] { return Queued() == std::vector<std::string>{"away1", "late"}; }, 20000))
      << "a copy held by another process is never added";

  // Nowhere to hold it (a file stands where each folder of held copies would): said.
  fs::rename(Folder(), Beside("Brisko.away"));
  ASSERT_TRUE(uitest::WaitFor([&] { return Said("is gone (moved away or deleted)") == 3; }));
  for (const fs::path& held : HeldFolders(Folder())) {
    fs::remove_all(held);
    fs::create_directories(held.parent_path());
    platform::WriteFile(held, "");
  }
  errors.clear();
  fetched("nowhere");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors.front().first.find("is lost"), std::string::npos) << errors.front().first;
}

// Per entry of a folder of held copies: only a regular file of the user's own that Brisko wrote
// (its name, its first line) is taken. A FIFO named as a copy is never waited on, a link named as
// one is not followed to the copy it leads to, and a copy others may read, another name and a
// folder are left as well; each is named once in the log, however many passes look at the
// folder, and the copies beside them are added, the one written last too.
TEST_F(DataFolderWatchTest, OnlyCopiesBriskoHeldAreTakenAndAnythingElseIsNamedOnce) {
  ASSERT_TRUE(rows::ForwardTo("me@home.test", 25));
  ASSERT_TRUE(rows::SaveSettings([](auto& v) { v.SetOn(modGeneralSettings::kDebug, true); }));
  StartUp();
  ASSERT_TRUE(App::WaitForWork(Clock::now() + testsupport::kPatience));
  const std::string identity = modDatabase::DataFileIdentity(*modDatabase::OpenBriskoDatabase());
  const fs::path held = HeldFolders(Folder()).front();
  fs::create_directories(held);
  const auto copy = [&](const std::string& key) {
    return "forwarding\tfile:" + identity + "\t\nFrom: a@b.test\r\nTo: me@home.test\r\nMessage-ID: <" + key +
           "@b.test>\r\nSubject: " + key + "\r\n\r\nbody\r\n";
  };
  const auto name = [](int n) { return "0000000000000000000" + std::to_string(n) + "-ffffffffffffffff-000001.eml"; };
  // Each made whole outside the folder (and watched) before it is put in it.
  ASSERT_EQ(::mkfifo((env.Root() / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(platform::WriteFile(env.Root() / "outside.eml", copy("linked")));
  // Any open of the FIFO, or of the file the link leads to, is seen here.
  const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(opens, 0);
  ASSERT_GE(::inotify_add_watch(opens, (env.Root() / "fifo").c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(opens, (env.Root() / "outside.eml").c_str(), IN_OPEN), 0);
  fs::rename(env.Root() / "fifo", held / name(1));
  fs::create_symlink(env.Root() / "outside.eml", held / name(2));
  ASSERT_TRUE(platform::WriteFile(env.Root() / "open.eml", copy("open")));
  fs::permissions(env.Root() / "open.eml", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  fs::rename(env.Root() / "open.eml", held / name(3));
  ASSERT_TRUE(platform::WriteFile(held / "copy.eml", copy("named")));
  fs::create_directories(held / name(4));
  // Held as Brisko and any other process holds one: written beside, then put at its name.
  const auto hold = [&](int n, const std::string& key) {
    return platform::WriteFile(held / ".building", copy(key)) &&
           ::rename((held / ".building").c_str(), (held / name(n)).c_str()) == 0;
  };
  ASSERT_TRUE(hold(5, "first"));
  // A reader of the FIFO is met at once (an open for writing finds it, and lets it go on; one
  // that finds no reader fails and is not seen as an open).
  bool fifoRead = false;
  const auto readsTheFifo = [&] {
    const int fd = ::open((held / name(1)).c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    return fifoRead = fifoRead || fd >= 0;
  };
  const auto queued = [](const std::string& key) {
    const std::vector<std::string> subjects = Queued();
    return std::find(subjects.begin(), subjects.end(), key) != subjects.end();
  };
  ASSERT_TRUE(uitest::WaitFor([&] { return queued("first") || readsTheFifo(); }))
      << "a copy beside what is not one was never added";
  EXPECT_FALSE(fifoRead) << "the FIFO was opened";
  EXPECT_EQ(Queued(), std::vector<std::string>{"first"});
  // Written last, as another process holds one: added at a later pass.
  ASSERT_TRUE(hold(6, "last"));
  ASSERT_TRUE(uitest::WaitFor([&] { return queued("last") || readsTheFifo(); }));
  EXPECT_FALSE(fifoRead) << "the FIFO was opened";
  EXPECT_EQ(Queued(), (std::vector<std::string>{"first", "last"}));
  // What is left is looked at by no further pass: the watch starts none for it.
  ASSERT_TRUE(App::WaitForWork(Clock::now() + testsupport::kPatience));
  EXPECT_FALSE(modDatabase::CopiesWaiting());
  const std::string log = platform::ReadFile(env.LogFile()).value_or("");
  for (const std::string& left : {name(1), name(2), name(3), std::string("copy.eml"), name(4)}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(held / left))) << left << " was not left where it is";
    size_t said = 0;
    for (size_t at = log.find((held / left).string() + " is not a copy Brisko held"); at != std::string::npos;
         at = log.find((held / left).string() + " is not a copy Brisko held", at + 1))
      ++said;
    EXPECT_EQ(said, 1u) << left << "\n" << log;
  }
  EXPECT_TRUE(fs::exists(env.Root() / "outside.eml"));
  char event[4096];
  EXPECT_LT(::read(opens, event, sizeof event), 0) << "the FIFO, or the file its link leads to, was opened";
  ::close(opens);
}

// Per forwarding copy that brisko.data did not take: one whose insert failed (a full disk), and
// one whose insert waited for another writer of the file while the README's restore went (the
// file it was opened on moved away), is held for its own file as one that came while the folder
// was away. The folder in place takes the first once it has room; the backup put in place takes
// the second; the file moved away, put back, sends neither again: every message reaches the
// exchanger once in all. Scope: per copy, per copy of the file.
TEST_F(DataFolderWatchTest, ACopyTheFileDidNotTakeIsHeldForItsOwnFileAndSentOnce) {
  dnstest::LoopbackDns dns("", {"--local=/#/", "--host-record=mx.replaced.test,127.0.0.1",
                                "--mx-host=replaced.test,mx.replaced.test,10"});
  ASSERT_TRUE(dns.Ready());
  smtptest::RecordingServer exchanger(env.Root() / "mx");
  ASSERT_TRUE(exchanger.peer.Ready());
  ASSERT_TRUE(rows::ForwardTo("me@replaced.test", exchanger.peer.Port()));
  StartUp();
  const auto fetched = [](const std::string& key) {
    modDatabase::SaveForwardingMessage("From: a@b.test\r\nTo: me@replaced.test\r\nMessage-ID: <" + key +
                                       "@b.test>\r\nSubject: " + key + "\r\n\r\nbody\r\n");
  };
  const auto sent = [&](const std::string& key) {
    int times = 0;
    for (const std::string& message : exchanger.Messages()) times += message.find("<" + key + "@b.test>") != std::string::npos;
    return times;
  };

  {
    FullDisk full;
    fetched("full");
  }
  EXPECT_TRUE(Queued().empty());
  ASSERT_EQ(HeldCopies(Folder()).size(), 1u) << "the copy the file could not take was lost";
  ASSERT_TRUE(uitest::WaitFor([] { return Queued() == std::vector<std::string>{"full"}; }));
  EXPECT_TRUE(HeldCopies(Folder()).empty());
  ForwardingTurn();
  EXPECT_EQ(sent("full"), 1);

  TestEnv::CopyLiveFolder(Folder(), Beside("backup"));
  const fs::path file = Folder() / "brisko.data";
  // How many connections of this process have the file open.
  const auto opened = [&] {
    int n = 0;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
      n += fs::read_symlink(fd.path(), ec) == file ? 1 : 0;
    return n;
  };
  platform::Database writer(file);
  ASSERT_TRUE(writer.Connect());
  ASSERT_TRUE(writer.Execute("BEGIN IMMEDIATE"));
  const int before = opened();
  std::thread save([&] { fetched("moved"); });
  // The copy's connection is made and its insert waits for the writer: the folder goes now.
  const bool waiting = testsupport::Eventually([&] { return opened() > before; });
  fs::rename(Folder(), Beside("Brisko.old"));
  TestEnv::CopyLiveFolder(Beside("backup"), Folder());
  writer.Execute("ROLLBACK");
  writer.Close();
  save.join();
  ASSERT_TRUE(waiting);
  ASSERT_EQ(HeldCopies(Folder()).size(), 1u) << "the copy the file moved away did not take was not held";
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(uitest::WaitFor([] { return Queued() == std::vector<std::string>{"full", "moved"}; }));
  ForwardingTurn();
  EXPECT_EQ(sent("moved"), 1);

  fs::rename(Folder(), Beside("Brisko.backup"));
  fs::rename(Beside("Brisko.old"), Folder());
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(App::WaitForWork(Clock::now() + testsupport::kPatience));
  ForwardingTurn();
  EXPECT_EQ(sent("full"), 1);
  EXPECT_EQ(sent("moved"), 1);
}

// Backups restored while Brisko runs: ones made before anything went, and the README's restore
// while a forwarded message's end waits for the exchanger's reply, its backup copied meanwhile
// (the message still waiting in it). What one copy of the file sent, or had accepted and kept
// beside it, goes with every copy of the file put in its place (each carries the file's
// identity), older or newer, and the original put back last: the exchanger gets each message
// once, whichever copy stands in place. Scope: per message, per copy of the file.
TEST_F(DataFolderWatchTest, AMessageSentByOneCopyOfTheFileIsNotSentAgainByAnother) {
  dnstest::LoopbackDns dns("", {"--local=/#/", "--host-record=mx.replaced.test,127.0.0.1",
                                "--mx-host=replaced.test,mx.replaced.test,10"});
  ASSERT_TRUE(dns.Ready());
  const fs::path release = env.Root() / "release";
  smtptest::ScriptedServer exchanger(env.Root() / "mx",
                                     R"({"END#2": {"until": ")" + release.string() + R"(", "reply": "250 queued\r\n"}})");
  ASSERT_TRUE(exchanger.peer.Ready());
  ASSERT_TRUE(rows::ForwardTo("me@replaced.test", exchanger.peer.Port()));
  ASSERT_TRUE(modDatabase::OpenBriskoDatabase()->Connected());
  TestEnv::CopyLiveFolder(Folder(), Beside("backupEmpty"));  // made before any message came
  const std::vector<std::string> keys = {"f1", "f2", "f3"};
  for (const std::string& key : keys)
    modDatabase::OpenBriskoDatabase()->Execute(
        "INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (0, 's', ?, ?)",
        {key, "From: a@sender.test\r\nTo: me@replaced.test\r\nMessage-ID: <" + key + ">\r\nSubject: s\r\n\r\nbody\r\n"});
  StartUp();
  // How often each message reached the exchanger.
  const auto sent = [&] {
    const std::string received = exchanger.Received();
    std::map<std::string, int> times;
    for (const std::string& key : keys)
      for (size_t at = received.find("<" + key + ">"); at != std::string::npos; at = received.find("<" + key + ">", at + 1))
        ++times[key];
    return times;
  };
  const std::map<std::string, int> once = {{"f1", 1}, {"f2", 1}, {"f3", 1}};
  // The folder in place moved away as `away` and `with` put in its place; taken.
  const auto restore = [&](const std::string& away, const fs::path& with) {
    fs::rename(Folder(), Beside(away));
    TestEnv::CopyLiveFolder(with, Folder());
  };
  TestEnv::CopyLiveFolder(Folder(), Beside("backup0"));
  std::thread inFlight(ForwardingTurn);
  const bool ended = exchanger.WaitForReceived("<f2>") && exchanger.WaitForReceived("<f2>\r\nSubject: s\r\n\r\nbody\r\n.\r\n");
  if (ended) {
    TestEnv::CopyLiveFolder(Folder(), Beside("backup1"));
    // The reply comes while the restore is still being copied in, brisko.data last.
    restore("Brisko.old", Beside("backup1"));
    fs::remove(Folder() / "brisko.data");
  }
  const platform::FolderWatch notices(Folder());
  const uint64_t copied = notices.Generation();
  smtptest::WriteFile(release, "");
  inFlight.join();
  ASSERT_TRUE(ended) << exchanger.Received();
  EXPECT_EQ(notices.Generation(), copied) << "written into the folder being copied in";
  // The restore is the folder's window's to say, not a data file that cannot be written (what
  // the turn reported has reached the window's thread once its posted events are through).
  QApplication::processEvents();
  for (const auto& [error, hints] : errors) ADD_FAILURE() << error << " " << hints;
  fs::copy_file(Beside("backup1") / "brisko.data", Folder() / "brisko.data");
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ForwardingTurn();
  EXPECT_EQ(sent(), once) << "the backup copied during the send";

  // One that never held the messages in between: the one after it knows all the same.
  restore("Brisko.backup1", Beside("backupEmpty"));
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  restore("Brisko.backupEmpty", Beside("backup0"));
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ForwardingTurn();
  EXPECT_EQ(sent(), once) << "the backup made before anything went";

  fs::rename(Folder(), Beside("Brisko.backup0"));
  fs::rename(Beside("Brisko.old"), Folder());
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ForwardingTurn();
  EXPECT_EQ(sent(), once) << "the original put back";
}

// Sequences of what happens to the data folder while Brisko runs, drawn: moved away and put
// back, backups restored (whole, copied in steps, with brisko.data missing, damaged or a text
// file, and while a forwarded message's end waits for the exchanger's reply), written to by a
// sync client, hams fetched and forwarding turns. After every step the rules are checked:
// every state of the folder said once and still said on the status window while it lasts, one
// window for it, nothing written into a folder not held, every message sent at most once and
// every queued one sent in the end, and every ham fetched while the folder was not held queued in
// the folder taken next. BRISKO_TEST_SEED replays a sequence.
TEST_F(DataFolderWatchTest, DrawnSequencesOfFolderEventsKeepEveryRule) {
  dnstest::LoopbackDns dns("", {"--local=/#/", "--host-record=mx.replaced.test,127.0.0.1",
                                "--mx-host=replaced.test,mx.replaced.test,10"});
  ASSERT_TRUE(dns.Ready());
  // Every message's end is answered a second after it came: sends are in flight that long.
  smtptest::RecordingServer exchanger(env.Root() / "mx", {"--data-delay", "1"});
  ASSERT_TRUE(exchanger.peer.Ready());
  ASSERT_TRUE(rows::ForwardTo("me@replaced.test", exchanger.peer.Port()));
  StartUp();
  ASSERT_EQ(Status(), "Ready.");
  const char* seedText = std::getenv("BRISKO_TEST_SEED");
  const unsigned seed = seedText != nullptr ? static_cast<unsigned>(std::atoi(seedText)) : std::random_device{}();
  std::printf("BRISKO_TEST_SEED=%u\n", seed);
  std::mt19937 draw(seed);
  const auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(draw); };

  enum class AtPath { kOurs, kNone, kNotWhole };
  AtPath atPath = AtPath::kOurs;
  fs::path heldAway;                 // where the held folder is while not at its path
  std::vector<fs::path> backups;
  std::string lookNotHeld;           // the folder at the path, not held, as the test left it
  std::vector<std::string> fetchedAway, fetched;
  int names = 0, hams = 0;
  const auto fresh = [&](const std::string& what) { return Beside(what + std::to_string(++names)); };
  // A backup of the folder in place, as a backup tool copies a folder in use.
  const auto backUp = [&] {
    backups.push_back(fresh("backup"));
    TestEnv::CopyLiveFolder(Folder(), backups.back());
  };
  const auto timesSent = [&] {
    std::map<std::string, int> times;
    for (const std::string& m : exchanger.Messages()) {
      const size_t at = m.find("Subject: ");
      if (at != std::string::npos) ++times[m.substr(at + 9, m.find("\r\n", at) - at - 9)];
    }
    return times;
  };
  // The rules that hold whenever the run has looked: checked after every step.
  const auto rules = [&](const std::string& step) {
    SCOPED_TRACE(step);
    EXPECT_LE(runner->shownIn.size(), 1u) << "more than one window for the folder";
    std::string previous;
    for (const auto& asked : runner->asked) {
      if (asked.kind != "told" || asked.text == "ErrorWindow") continue;
      EXPECT_NE(asked.text, previous) << "said twice in a row";
      previous = asked.text;
    }
    if (atPath == AtPath::kOurs) {
      EXPECT_EQ(Status(), "Ready.");
    } else {
      EXPECT_NE(Status(), "Ready.") << "a state that stops work is not on the status window";
      EXPECT_EQ(Status(), FolderBox());
    }
    if (atPath == AtPath::kNotWhole) {
      EXPECT_EQ(platform::FolderLook(Folder()), lookNotHeld) << "written into a folder not held";
    }
    for (const auto& [subject, times] : timesSent()) EXPECT_EQ(times, 1) << subject << " sent again";
  };
  // Waits until the folder at the path is held and the hams fetched while it was not are queued
  // in it (or went).
  const auto taken = [&](const std::string& step) {
    ASSERT_TRUE(TakenWithin(std::chrono::seconds(90))) << step << ": not taken";
    atPath = AtPath::kOurs;
    heldAway.clear();
    const auto holds = [&] {
      const auto inQueue = Queued();
      const auto went = timesSent();
      for (const std::string& key : fetchedAway)
        if (std::count(inQueue.begin(), inQueue.end(), key) == 0 && went.count(key) == 0) return false;
      return true;
    };
    ASSERT_TRUE(App::WaitForWork(Clock::now() + testsupport::kPatience));
    EXPECT_TRUE(holds()) << step << ": a ham fetched while the folder was not held is lost";
    fetchedAway.clear();
    ASSERT_TRUE(uitest::WaitFor([&] { return Status() == "Ready."; })) << step << ": " << Status();
  };
  // The held folder put back: held at once, its return is through once its window says it.
  const auto putBack = [&](const std::string& step) {
    fs::rename(heldAway, Folder());
    ASSERT_TRUE(uitest::WaitFor([&] { return FolderBox().find("is back in its place. Nothing") != std::string::npos; }))
        << step << ": " << FolderBox();
    taken(step);
  };
  // The folder at the path goes aside: the held one remembered, a replacement not held let go.
  const auto clearPath = [&] {
    if (atPath == AtPath::kNone) return;
    const fs::path to = fresh(atPath == AtPath::kOurs ? "Brisko.away" : "Brisko.dropped");
    fs::rename(Folder(), to);
    if (atPath == AtPath::kOurs) heldAway = to;
    atPath = AtPath::kNone;
  };
  enum Spoil { kWhole, kMissing, kText, kInSteps };
  // A backup put in place, spoilt as drawn; waits for what the run does with it.
  const auto restore = [&](Spoil spoil) {
    const fs::path& backup = backups[pick(backups.size())];
    const std::string brisko = platform::ReadFile(backup / "brisko.data").value_or("");
    const fs::path coming = fresh("Brisko.coming");
    TestEnv::CopyLiveFolder(backup, coming);
    if (spoil == kMissing) fs::remove(coming / "brisko.data");
    if (spoil == kText) std::ofstream(coming / "brisko.data", std::ios::trunc) << "not a database\n";
    if (spoil == kInSteps) std::ofstream(coming / "brisko.data", std::ios::trunc | std::ios::binary) << brisko.substr(0, brisko.size() / 2);
    clearPath();
    fs::rename(coming, Folder());
    atPath = AtPath::kNotWhole;
    lookNotHeld = platform::FolderLook(Folder());
    if (spoil == kWhole) return taken("restore");
    if (spoil == kInSteps) {
      EXPECT_FALSE(uitest::WaitFor(Held, 1500)) << "taken with half its brisko.data";
    } else {
      ASSERT_TRUE(uitest::WaitFor([&] { return FolderBox().find("cannot be taken") != std::string::npos; }, 60000))
          << "not whole, and not said within a minute: " << FolderBox();
      EXPECT_NE(FolderBox().find("brisko.data"), std::string::npos) << FolderBox();
    }
    rules("a restore not whole yet");
    std::ofstream(Folder() / "brisko.data", std::ios::trunc | std::ios::binary) << brisko;
    taken("the restore made whole");
  };
  const auto fetch = [&] {
    const std::string key = "ham" + std::to_string(++hams);
    modDatabase::SaveForwardingMessage("From: a@sender.test\r\nTo: me@replaced.test\r\nMessage-ID: <" + key +
                                       "@sender.test>\r\nSubject: " + key + "\r\n\r\nbody\r\n");
    fetched.push_back(key);
    if (atPath != AtPath::kOurs) fetchedAway.push_back(key);
  };

  backUp();
  for (int step = 0; step < 24 && !HasFailure(); ++step) {
    std::string did;
    switch (atPath) {
      case AtPath::kOurs:
        switch (pick(7)) {
          case 0:
            did = "moved away";
            clearPath();
            ASSERT_TRUE(uitest::WaitFor([&] { return FolderBox().find("is gone") != std::string::npos; })) << FolderBox();
            break;
          case 1: {
            const Spoil spoil = static_cast<Spoil>(pick(4));
            did = "a backup restored, " + std::to_string(spoil);
            restore(spoil);
            break;
          }
          case 2:
            did = "a ham fetched";
            fetch();
            break;
          case 3:
            did = "a forwarding turn";
            ForwardingTurn();
            break;
          case 4: {
            did = "a backup made while a message is sent, and restored";
            fetch();
            const size_t before = exchanger.Messages().size();
            std::thread inFlight(ForwardingTurn);
            const bool sending = uitest::WaitFor([&] { return exchanger.Messages().size() > before; });
            if (sending) {
              backUp();
              const fs::path coming = fresh("Brisko.coming");
              TestEnv::CopyLiveFolder(backups.back(), coming);
              clearPath();
              fs::rename(coming, Folder());
              atPath = AtPath::kNotWhole;
            }
            inFlight.join();
            ASSERT_TRUE(sending);
            taken(did);
            break;
          }
          case 5:
            did = "a backup made";
            backUp();
            break;
          default:
            did = "written to by a sync client";
            for (int write = 0; write < 4; ++write) {
              platform::AppendLine(Folder() / "sync.state", std::to_string(write));
              uitest::WaitFor([] { return false; }, 250);
            }
            break;
        }
        break;
      case AtPath::kNone:
        switch (pick(3)) {
          case 0:
            did = "the held folder put back";
            putBack(did);
            break;
          case 1: {
            const Spoil spoil = static_cast<Spoil>(pick(4));
            did = "a backup restored while the folder is away, " + std::to_string(spoil);
            restore(spoil);
            break;
          }
          default:
            did = "a ham fetched while the folder is away";
            fetch();
            break;
        }
        break;
      case AtPath::kNotWhole:
        break;  // each restore is made whole within its step
    }
    std::printf("step %d: %s\n", step, did.c_str());
    rules("step " + std::to_string(step) + ": " + did);
  }
  // In the end, a folder held and every message in its queue sent once.
  if (atPath == AtPath::kNone) putBack("put back at the end");
  const auto waiting = [] {
    auto rs = modDatabase::OpenBriskoDatabase()->Query("SELECT count(*) FROM ForwardQueue WHERE messagestatus = 0");
    return rs && !rs->AtEnd() ? rs->IdxField(1).IntegerValue() : -1;
  };
  for (int turns = 0; turns < 5 && waiting() != 0; ++turns) ForwardingTurn();
  EXPECT_EQ(waiting(), 0);
  const auto went = timesSent();
  for (const std::string& key : Queued()) EXPECT_EQ(went.count(key) ? went.at(key) : 0, 1) << key;
  rules("the end");
}

}  // namespace
