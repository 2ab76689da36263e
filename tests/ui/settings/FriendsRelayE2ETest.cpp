// Friends imported from a vCard address book in the settings window reach the rating: after
// the window closes, mail from one of them, fetched through the account that the window
// added, is rated HAM by the POP3 relay in front of a real Dovecot.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "support/TestEnv.h"
#include "core/App.h"
#include "core/Services.h"
#include "core/modFilterLists.h"
#include "platform/Net.h"
#include "support/Pop3Peers.h"
#include "support/Dovecot.h"
#include "support/LoopbackPorts.h"
#include "ui/MainWindow.h"
#include "ui/Wiring.h"
#include "ui/WiringRun.h"
#include "support/UiHarness.h"
#include "ui/settings/PreferencesWindow.h"
#include "LoopbackAccount.h"

namespace {
namespace fs = std::filesystem;


TEST(FriendsRelayE2E, ImportedFriendRatesHamThroughTheRelay) {
  TestEnv env;
  uitest::LinkImages(env.AppFolder());
  uitest::ScriptedRunnerScope runner;
  pop3test::KeepDnsOnLoopback();
  App::NextLocalPort(0);
  const auto run = wiring::InstallServices();  // the program's own services, then the test's error window
  std::vector<std::string> errors;
  services::InstallErrorWindow([&](const std::string& e, const std::string&) { errors.push_back(e); });

  testsupport::Dovecot dovecot;
  dovecot.AddMessage(
      "Received: from mail.example.org (mail.example.org [127.0.0.1]) by mx.example.net; "
      "Mon, 14 Dec 2026 10:00:00 +0000\r\n"
      "From: Carol <carol@home.example>\r\nTo: me@example.net\r\nSubject: photos\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <photos-1@home.example>\r\n\r\n"
      "The photos from the weekend are ready, shall I bring them round?\r\n");
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();

  const fs::path book = env.Root() / "contacts" / "carol.vcf";
  fs::create_directories(book.parent_path());
  std::ofstream(book, std::ios::binary) << "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Carol\r\n"
                                           "EMAIL;TYPE=work:carol@work.example\r\n"
                                           "EMAIL;TYPE=home:carol@home.ex\r\n ample\r\n"
                                           "EMAIL:carol\\,old@example.org\r\nEND:VCARD\r\n";
  setenv("BRISKO_ADDRESS_BOOK", book.c_str(), 1);

  ui::Guarded<MainWindow> status = new MainWindow(run);
  // Opened as the status window's menu opens it: with the run's listeners, which its close restarts.
  services::ShowPreferencesWindow();
  PreferencesWindow* w = PreferencesWindow::Current();
  ASSERT_NE(w, nullptr);
  const int localPort = uitest::AddLoopbackAccount(*w, dovecot.Pop3Port());
  runner->boxAnswers = {ui::Button::Yes};
  w->Friends().ImportButton()->click();
  std::vector<std::string> imported;
  for (int row = 0; row < w->Friends().List()->RowCount(); ++row) imported.push_back(w->Friends().List()->Cell(row, 1));
  EXPECT_EQ(imported,
            (std::vector<std::string>{"carol@work.example", "carol@home.example", "carol,old@example.org"}));
  w->Close();
  uitest::Settle();
  EXPECT_EQ(modFilterLists::Load(modFilterLists::List::Friends)->size(), 3u);
  EXPECT_TRUE(App::IsFriend("carol@home.example"));
  ASSERT_TRUE(errors.empty()) << errors.front();

  const auto fetch = pop3test::FetchThroughRelay(localPort, dovecot.User(), dovecot.Password(), {1});
  ASSERT_TRUE(fetch.connected);
  EXPECT_EQ(fetch.greeting.rfind("+OK", 0), 0u);
  EXPECT_EQ(fetch.login.rfind("+OK", 0), 0u);
  const std::string& message = fetch.messages[0];
  EXPECT_NE(message.find("X-BRISKO-RATING: HAM"), std::string::npos) << message;
  EXPECT_NE(message.find("X-BRISKO-REASON: carol@home.example is a friend"), std::string::npos) << message;
  EXPECT_NE(message.find("Subject: photos"), std::string::npos);

  run->End();
  delete status.data();
  unsetenv("BRISKO_ADDRESS_BOOK");
}

}  // namespace
