// The threshold set in the Corvian pane reaches the rating: with 90, a message that the filter
// rates 0.90 is HAM and one it rates 0.91 is SPAM, fetched through the POP3 relay in front of a
// real Dovecot.
#include <gtest/gtest.h>

#include <chrono>

#include "support/TestEnv.h"
#include "classifiers/CorvianFixtures.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modDatabase.h"
#include "platform/Net.h"
#include "support/Pop3Peers.h"
#include "support/Dovecot.h"
#include "support/LoopbackPorts.h"
#include "ui/MainWindow.h"
#include "ui/Wiring.h"
#include "ui/WiringRun.h"
#include "support/UiHarness.h"
#include "support/WordRows.h"
#include "ui/settings/PreferencesWindow.h"
#include "LoopbackAccount.h"

namespace {


std::string Message(const std::string& word) {
  return "Received: from mail.example.org (mail.example.org [127.0.0.1]) by mx.example.net; "
         "Mon, 14 Dec 2026 10:00:00 +0000\r\n"
         "From: Dan <dan@shop.example>\r\nTo: me@example.net\r\nSubject: " + word +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + word + "-1@shop.example>\r\n\r\n" + word +
         "\r\n";
}

TEST(ThresholdRelayE2E, NinetyPercentIsHamAndNinetyOneIsSpam) {
  TestEnv env;
  uitest::LinkImages(env.AppFolder());
  fixtures::WriteCorvianReferenceFiles(env.AppFolder());
  uitest::ScriptedRunnerScope runner;
  pop3test::KeepDnsOnLoopback();
  App::NextLocalPort(0);
  const auto run = wiring::InstallServices();  // the program's own services, then the test's error window
  services::InstallErrorWindow([](const std::string&, const std::string&) {});
  {
    // alpha weighs 9 / (1 + 9) = 0.90, beta 91 / (9 + 91) = 0.91; the stored threshold starts elsewhere.
    ASSERT_TRUE(rows::AddWords(modCorvianLists::WordList::Good, {{"alpha", 1}, {"beta", 9}}));
    ASSERT_TRUE(rows::AddWords(modCorvianLists::WordList::Bad, {{"alpha", 9}, {"beta", 91}}));
    ASSERT_TRUE(rows::SetThreshold(50));
  }

  testsupport::Dovecot dovecot;
  dovecot.AddMessage(Message("alpha"));
  dovecot.AddMessage(Message("beta"));
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();

  ui::Guarded<MainWindow> status = new MainWindow(run);
  // Opened as the status window's menu opens it: with the run's listeners, which its close restarts.
  services::ShowPreferencesWindow();
  PreferencesWindow* w = PreferencesWindow::Current();
  ASSERT_NE(w, nullptr);
  const int localPort = uitest::AddLoopbackAccount(*w, dovecot.Pop3Port());
  // The stored threshold comes with the word lists from a worker; the field takes edits then.
  ASSERT_TRUE(uitest::WaitFor([&] { return w->Corvian().RatingThresholdEditField()->isEnabled(); }));
  w->Corvian().RatingThresholdEditField()->Text("89");
  w->Corvian().RatingThresholdUpDownArrows()->Up();
  EXPECT_EQ(w->Corvian().RatingThresholdEditField()->Text(), "90");
  w->Close();
  uitest::Settle();
  EXPECT_EQ(modDatabase::RatingThreshold(), std::optional<double>(0.9));

  const auto fetch = pop3test::FetchThroughRelay(localPort, dovecot.User(), dovecot.Password(), {1, 2});
  ASSERT_TRUE(fetch.connected);
  EXPECT_EQ(fetch.greeting.rfind("+OK", 0), 0u);
  EXPECT_EQ(fetch.login.rfind("+OK", 0), 0u);
  const std::string& ham = fetch.messages[0];
  const std::string& spam = fetch.messages[1];
  EXPECT_NE(ham.find("X-BRISKO-RATING: HAM"), std::string::npos) << ham;
  EXPECT_NE(ham.find("Corvian Filter Rating 0.9"), std::string::npos) << ham;
  EXPECT_NE(spam.find("X-BRISKO-RATING: SPAM"), std::string::npos) << spam;
  EXPECT_NE(spam.find("Corvian Filter Rating 0.91"), std::string::npos) << spam;

  run->End();
  delete status.data();
}

}  // namespace
