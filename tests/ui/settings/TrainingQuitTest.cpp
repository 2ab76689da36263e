// A quit in the middle of a long training of the Corvian pane: the pieces it stored stay
// stored, their statuses, word counts and totals agreeing, and the rest stays collected; the
// log says what was left, and so does each next start until the user lets it go. A program of its own, for once a
// run has begun to quit it stays quitting.
#include <gtest/gtest.h>

#include <string>

#include "classifiers/CorvianFixtures.h"
#include "core/App.h"
#include "core/modDatabase.h"
#include "support/FileText.h"
#include "support/StatusWindowFixture.h"
#include "ui/Wiring.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesWindow.h"

namespace {

class TrainingQuit : public uitest::StatusWindowTest {
 protected:
  int64_t Count(const std::string& sql) {
    auto rs = modDatabase::OpenBriskoDatabase()->Query(sql);
    return modDatabase::IsValidRSwRecord(rs) ? rs->IdxField(1).IntegerValue() : -1;
  }
};

TEST_F(TrainingQuit, KeepsWhatItStoredAndTheNextStartSaysWhatWasLeft) {
  App::Debug(true);
  uitest::LinkImages(env.AppFolder());
  fixtures::WriteCorvianReferenceFiles(env.AppFolder());
  constexpr int kMessages = 1000;
  {
    auto db = modDatabase::OpenBriskoDatabase();
    db->Begin();
    for (int i = 0; i < kMessages; ++i) {
      const std::string subject = "m" + std::to_string(i);
      db->Execute(
          "INSERT INTO TrainingMessages (status, messagesubject, messagefrom, messageguid, messagecontent) "
          "VALUES (0, ?, 'ann@example.com', ?, ?)",
          {subject, "<" + subject + ">", fixtures::Message("Ann <ann@example.com>", subject, "meeting agenda")});
    }
    db->Commit();
  }
  PreferencesWindow::Show();
  PreferencesWindow* w = PreferencesWindow::Current();
  ASSERT_NE(w, nullptr);
  w->ShowPane(prefs_layout::kCorvianPage);
  ui::ListBox* list = w->Corvian().TrainingListBox();
  ASSERT_TRUE(uitest::WaitFor([&] { return !w->Corvian().TrainingMessagesAwaited(); }));  // read on a worker
  ASSERT_EQ(list->RowCount(), kMessages);
  list->ListIndex(0);
  list->SelectEveryRow();
  w->Corvian().TrainGoodBevelButton()->click();

  // A piece is stored: the training waits for the window to show it before it counts the next,
  // and this thread lets no event through until the quit has come.
  ASSERT_TRUE(testsupport::Eventually([&] {
    return Count("SELECT count(*) FROM TrainingMessages WHERE status = 1") > 0;
  })) << "no piece of the training was stored";
  const int64_t stored = Count("SELECT count(*) FROM TrainingMessages WHERE status = 1");
  ASSERT_LT(stored, kMessages) << "the training went on without the window";

  // The quit, as the end of the desktop session asks for it: the training ends within the grace.
  App::RequestQuit();
  ASSERT_TRUE(App::WaitForWork(std::chrono::steady_clock::now() + wiring::kQuitGrace))
      << "the training went on after the quit";
  int64_t shown = 0;
  uitest::Settle();
  for (int r = 0; r < list->RowCount(); ++r) shown += list->Cell(r, 1) == "1" ? 1 : 0;
  EXPECT_EQ(shown, stored) << "the window shows another count than the one stored";
  EXPECT_TRUE(ui::CloseAllWindows());
  const int64_t left = kMessages - stored;
  EXPECT_EQ(Count("SELECT count(*) FROM TrainingMessages WHERE status = 1"), stored);
  EXPECT_EQ(Count("SELECT count(*) FROM TrainingMessages WHERE status = 0"), left);
  EXPECT_EQ(Count("SELECT weight FROM GoodWords WHERE word = 'meeting'"), stored);
  EXPECT_EQ(Count("SELECT ham FROM TotalMessages"), stored);
  const std::string said = std::to_string(left) + " messages (" + std::to_string(left) + " to train as good)";
  EXPECT_NE(testfiles::Slurp(env.LogFile())
                .find("Training stopped as Brisko quits: " + std::to_string(stored) +
                      " of 1000 messages trained as good, " + std::to_string(left) + " left untrained"),
            std::string::npos)
      << testfiles::Slurp(env.LogFile());

  // The next start says so, in the log and to the user, and offers to finish it; left for later,
  // the next start asks again; let go, the messages stay collected and no start asks again.
  runner->boxAnswers = {ui::Button::Cancel, ui::Button::No};
  Initialize();
  EXPECT_EQ(runner->Count("box"), 0) << "the box came while the start-up ran, holding it";
  AwaitTheLists();
  ASSERT_TRUE(uitest::WaitFor([&] { return runner->Count("box") == 1; })) << "the start said nothing";
  EXPECT_NE(runner->Last("box").find(said + " were left untrained"), std::string::npos) << runner->Last("box");
  EXPECT_NE(testfiles::Slurp(env.LogFile()).find(said), std::string::npos);
  // The box comes from the event loop after the start has logged what it tells.
  auto told = [&] {
    const std::string log = testfiles::Slurp(env.LogFile());
    int n = 0;
    for (size_t at = log.find(said + " were left untrained"); at != std::string::npos;
         at = log.find(said + " were left untrained", at + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(told(), 1);
  StartUp();
  ASSERT_EQ(told(), 2) << "the training left was forgotten";
  ASSERT_TRUE(uitest::WaitFor([&] { return runner->Count("box") == 2; }));
  EXPECT_NE(runner->Last("box").find(said + " were left untrained"), std::string::npos) << runner->Last("box");
  StartUp();
  uitest::Settle();
  EXPECT_EQ(runner->Count("box"), 2);
  EXPECT_EQ(Count("SELECT count(*) FROM TrainingMessages WHERE status = 0"), left);
  EXPECT_EQ(Count("SELECT weight FROM GoodWords WHERE word = 'meeting'"), stored);
  App::Debug(false);
}

}  // namespace
