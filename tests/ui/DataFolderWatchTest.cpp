// The run's watch of the data folder, in a process of its own: the folder's lock, once taken,
// is held until the process ends.
#include <gtest/gtest.h>

#include <QApplication>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/modDatabase.h"
#include "core/modSettings.h"
#include "platform/Folders.h"
#include "platform/NamedLock.h"
#include "platform/Net.h"
#include "reporting/clsForward.h"
#include "classifiers/ClassifierFixtures.h"
#include "support/DnsServers.h"
#include "support/SmtpPeer.h"
#include "support/StatusWindowFixture.h"
#include "support/UiHarness.h"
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
    Prefs("UPDATE HTTPport SET port = ?", {network.Port()});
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
    EXPECT_NE(FolderBox().find("is back in its place"), std::string::npos) << FolderBox();
    EXPECT_EQ(Status(), ready);
    EXPECT_EQ(runner->shownIn.size(), 1u) << "the folder's windows pile up";
  }
  EXPECT_EQ(Said("was replaced"), 0u);
}

// A folder put in the held one's place that something writes to every quarter second (a sync
// client's state file) is not taken while the writes go on, however the looks fall: the watch is
// also asked right after each write and a moment later, as the opens of data files ask it. Once
// the writes end it is taken, a whole second or more after the last. Scope: per change of the
// folder, whenever it is looked at.
TEST_F(DataFolderWatchTest, AFolderBeingWrittenIsTakenOnlyAfterAWholeSecondWithoutChange) {
  StartUp();
  Replace("Brisko.old");
  const fs::path state = Folder() / "sync.state";
  Clock::time_point lastWrite;
  for (int write = 0; write < 16; ++write) {
    platform::AppendLine(state, "position " + std::to_string(write));
    lastWrite = Clock::now();
    run->DataFolderReplaced();
    uitest::WaitFor([] { return false; }, 60);
    run->DataFolderReplaced();
    ASSERT_FALSE(uitest::WaitFor(Held, 190)) << "taken " << write << " quarter seconds into the writes";
  }
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  EXPECT_GE(Clock::now() - lastWrite, std::chrono::seconds(1));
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
    auto db = modDatabase::OpenBriskoDatabase();
    for (int i = 0; i < 400; ++i)
      ASSERT_TRUE(db->Execute("INSERT INTO BadWords (word, weight) VALUES (?, 1)", {"word" + std::to_string(i)}));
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
    const auto put = Clock::now();
    ASSERT_TRUE(uitest::WaitFor([&] { return FolderBox().find(c.said) != std::string::npos; }))
        << "not said: " << FolderBox();
    EXPECT_LE(Clock::now() - put, std::chrono::seconds(60));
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

// Hams fetched while the data folder is away, and while another put in its place is not taken
// yet, are held beside the program and queued for forwarding in the folder taken next, each
// once, in the order they came. Scope: per fetched copy.
TEST_F(DataFolderWatchTest, HamsFetchedWhileTheFolderIsAwayAreQueuedInTheFolderTakenNext) {
  Prefs("INSERT INTO GeneralPreferences (forwardemail, emailaddress, serverport) VALUES (1, 'me@home.test', 25)");
  StartUp();
  const auto fetched = [](const std::string& key) {
    modDatabase::SaveForwardingMessage("From: a@b.test\r\nTo: me@home.test\r\nMessage-ID: <" + key +
                                       "@b.test>\r\nSubject: " + key + "\r\n\r\nbody\r\n");
  };
  // The queue of the folder held now, in order.
  const auto queued = [] {
    std::vector<std::string> subjects;
    modDatabase::OpenBriskoDatabase()->ForEach("SELECT messagesubject FROM ForwardQueue ORDER BY messagenumber", {},
                                               [&](const std::vector<platform::DbValue>& row) {
                                                 subjects.push_back(row.at(0).StringValue());
                                               });
    return subjects;
  };
  fetched("before");
  fs::rename(Folder(), Beside("Brisko.away"));
  ASSERT_TRUE(uitest::WaitFor([&] { return Said("is gone (moved away or deleted)") == 1; }));
  fetched("away1");
  fetched("away2");
  fs::rename(Beside("Brisko.away"), Folder());
  ASSERT_TRUE(uitest::WaitFor([&] { return queued().size() == 3; })) << "queued: " << queued().size();
  EXPECT_EQ(queued(), (std::vector<std::string>{"before", "away1", "away2"}));

  const std::string brisko = platform::ReadFile(Folder() / "brisko.data").value_or("");
  Replace("Brisko.old", [](const fs::path& copy) { fs::remove(copy / "brisko.data"); });
  fetched("coming");
  fetched("away1");  // fetched again: queued once
  std::ofstream(Folder() / "brisko.data", std::ios::binary) << brisko;
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  ASSERT_TRUE(uitest::WaitFor([&] { return queued().size() == 4; })) << "queued: " << queued().size();
  EXPECT_EQ(queued(), (std::vector<std::string>{"before", "away1", "away2", "coming"}));
  for (const fs::path& folder : platform::NextRunFolders(Folder()))
    EXPECT_TRUE(!fs::exists(folder / "brisko.held") || fs::is_empty(folder / "brisko.held")) << folder;
}

// Backups restored while Brisko runs: one made before anything went, and the README's restore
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
  Prefs("INSERT INTO GeneralPreferences (forwardemail, emailaddress, serverport) VALUES (1, 'me@replaced.test', ?)",
        {exchanger.peer.Port()});
  const std::vector<std::string> keys = {"f1", "f2", "f3"};
  for (const std::string& key : keys)
    modDatabase::OpenBriskoDatabase()->Execute(
        "INSERT INTO ForwardQueue (messagestatus, messagesubject, messageguid, messagecontent) VALUES (0, 's', ?, ?)",
        {key, "From: a@sender.test\r\nTo: me@replaced.test\r\nMessage-ID: <" + key + ">\r\nSubject: s\r\n\r\nbody\r\n"});
  StartUp();
  const auto turn = [] {
    clsForward forward;
    forward.SetRetryBase(std::chrono::seconds(0));
    if (forward.Initialize()) forward.ForwardEmail();
  };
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
  std::thread inFlight(turn);
  const bool ended = exchanger.WaitForReceived("<f2>") && exchanger.WaitForReceived("<f2>\r\nSubject: s\r\n\r\nbody\r\n.\r\n");
  if (ended) {
    TestEnv::CopyLiveFolder(Folder(), Beside("backup1"));
    restore("Brisko.old", Beside("backup1"));
  }
  smtptest::WriteFile(release, "");
  inFlight.join();
  ASSERT_TRUE(ended) << exchanger.Received();
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  turn();
  EXPECT_EQ(sent(), once) << "the backup copied during the send";

  restore("Brisko.backup1", Beside("backup0"));
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  turn();
  EXPECT_EQ(sent(), once) << "the backup made before anything went";

  fs::rename(Folder(), Beside("Brisko.backup0"));
  fs::rename(Beside("Brisko.old"), Folder());
  ASSERT_TRUE(TakenWithin(std::chrono::seconds(60)));
  turn();
  EXPECT_EQ(sent(), once) << "the original put back";
}

}  // namespace
