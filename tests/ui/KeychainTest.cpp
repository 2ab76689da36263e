// The desktop secret store through QtKeychain: with gnome-keyring on a private session bus
// (BRISKO_TEST_SECRET_SERVICE=1), and on a session bus without a Secret Service (=0), where
// the password stays in memory for the run.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/App.h"
#include "core/modSecretStore.h"
#include "support/FileText.h"
#include "support/QtTestEnv.h"
#include "support/TestEnv.h"
#include "ui/KeychainSecretStore.h"

namespace {

// Made during static initialisation, before a test body runs; the processEvents loop below relies
// on a QCoreApplication.
const auto* const kQtCore = qttest::Install<QCoreApplication>();

// An unset variable gives "", which is neither "1" nor "0", so both tests are then skipped.
std::string Mode() {
  const char* mode = std::getenv("BRISKO_TEST_SECRET_SERVICE");
  return mode != nullptr ? mode : "";
}

TEST(Keychain, PasswordsLiveInTheSecretService) {
  if (Mode() != "1") GTEST_SKIP() << "needs gnome-keyring on a private session bus";
  TestEnv env;
  auto store = std::make_shared<ui::KeychainSecretStore>();
  const std::string key = modSecretStore::SMTPKey("smtp.test", "me");
  ASSERT_TRUE(store->Write(key, "pässword 1"));
  EXPECT_EQ(store->Read(key), std::optional<std::string>("pässword 1"));
  EXPECT_EQ(store->Read(modSecretStore::SMTPKey("smtp.test", "other")), std::nullopt);
  // The scripting command's report run reads it from a thread of its own.
  std::optional<std::string> fromThread;
  // The reader sets this after writing fromThread. Meanwhile this thread keeps handling events
  // instead of going straight to join(), which would stop its event loop for as long as the read
  // takes.
  std::atomic<bool> done{false};
  std::thread reader([&] {
    fromThread = store->Read(key);
    done = true;
  });
  while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  reader.join();
  EXPECT_EQ(fromThread, std::optional<std::string>("pässword 1"));

  modSecretStore::Install(store);
  EXPECT_TRUE(modSecretStore::StoreSMTPPassword("smtp.test", "me", "second"));
  // With the session's copies gone, "second" can come only from the installed store, where it has
  // replaced "pässword 1" under the same key.
  modSecretStore::ForgetSessionSecrets();
  EXPECT_EQ(modSecretStore::SMTPPassword("smtp.test", "me"), "second");
  // This fails only if storing "" reports success and the key still has a value; the next line
  // requires the removal by itself.
  EXPECT_FALSE(modSecretStore::StoreSMTPPassword("smtp.test", "me", "") && store->Read(key).has_value());
  EXPECT_EQ(store->Read(key), std::nullopt);
  // Takes the store out of the module's shared state, so that later code in this process does not
  // use it.
  modSecretStore::Install(nullptr);
}

TEST(Keychain, WithoutASecretServiceThePasswordIsKeptForTheRun) {
  if (Mode() != "0") GTEST_SKIP() << "needs a session bus without a Secret Service";
  TestEnv env;
  App::Debug(true);
  auto store = std::make_shared<ui::KeychainSecretStore>();
  modSecretStore::Install(store);
  // False means that the password was not stored for good, yet the next line still reads it back.
  EXPECT_FALSE(modSecretStore::StoreSMTPPassword("smtp.test", "me", "only-now"));
  EXPECT_EQ(modSecretStore::SMTPPassword("smtp.test", "me"), "only-now");
  const std::string log = testfiles::Slurp(env.LogFile());
  EXPECT_NE(log.find("SMTP password for smtp:me@smtp.test kept for this session only"), std::string::npos) << log;
  EXPECT_EQ(log.find("only-now"), std::string::npos) << log;
  modSecretStore::Install(nullptr);
  modSecretStore::ForgetSessionSecrets();
}

}  // namespace
