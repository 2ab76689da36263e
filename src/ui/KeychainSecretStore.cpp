#include "ui/KeychainSecretStore.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>
#include <QTimer>

#include "core/modLog.h"

namespace ui {
namespace {

constexpr const char* kService = "Brisko";
constexpr int kLimitMs = 10000;

// Runs a job to its end (or the limit); the error code, and what `done` took from it.
template <typename JobT, typename Done>
QKeychain::Error Run(JobT* job, const std::string& key, Done done) {
  job->setAutoDelete(true);
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  QEventLoop loop;
  QKeychain::Error error = QKeychain::OtherError;
  QObject::connect(job, &QKeychain::Job::finished, &loop, [&](QKeychain::Job* finished) {
    error = finished->error();
    if (error == QKeychain::NoError) done(static_cast<JobT*>(finished));
    loop.quit();
  });
  QTimer::singleShot(kLimitMs, &loop, &QEventLoop::quit);
  job->start();
  loop.exec();
  return error;
}

void LogFailure(const char* what, const std::string& key, QKeychain::Error error) {
  modLog::Log(std::string("Secret store: ") + what + " " + key + " failed, error " + std::to_string(error));
}

}  // namespace

std::optional<std::string> KeychainSecretStore::Read(const std::string& key) {
  std::optional<std::string> secret;
  const auto error = Run(new QKeychain::ReadPasswordJob(kService), key, [&](QKeychain::ReadPasswordJob* job) {
    secret = job->textData().toStdString();
  });
  if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) LogFailure("reading", key, error);
  return secret;
}

bool KeychainSecretStore::Write(const std::string& key, const std::string& secret) {
  auto* job = new QKeychain::WritePasswordJob(kService);
  job->setTextData(QString::fromStdString(secret));
  const auto error = Run(job, key, [](QKeychain::WritePasswordJob*) {});
  if (error != QKeychain::NoError) LogFailure("storing", key, error);
  return error == QKeychain::NoError;
}

bool KeychainSecretStore::Remove(const std::string& key) {
  const auto error = Run(new QKeychain::DeletePasswordJob(kService), key, [](QKeychain::DeletePasswordJob*) {});
  return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

}  // namespace ui
