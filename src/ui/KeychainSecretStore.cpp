/*
 * Turns QtKeychain's asynchronous jobs into calls that return a result. Each public method hands a
 * lambda to the application's thread through OnAppThread; there a job is made, and Run turns a
 * local event loop until the job finishes or the limit passes. Failures come back as an empty
 * optional or false.
 */
#include "ui/KeychainSecretStore.h"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <future>
#include <memory>

#include "core/modLog.h"
#include "core/modWindowThread.h"

namespace ui {
namespace {

constexpr const char* kService = "Brisko";
constexpr int kLimitMs = 10000;

// Runs a job to its end (or the limit); the error code, and what `done` took from it.
template <typename JobT, typename Done>
QKeychain::Error Run(JobT* job, const std::string& key, Done done) {
  // The job deletes itself once it has finished, so nothing here may delete it or use it after
  // Run.
  job->setAutoDelete(true);
  // Without a usable keychain the job fails instead of storing the secret in plain text.
  job->setInsecureFallback(false);
  job->setKey(QString::fromStdString(key));
  // Other events are handled while this loop runs, so unrelated handlers may run before the call
  // returns.
  QEventLoop loop;
  // Stays in place when the limit ends the loop first, so that a time-out counts as a failure.
  QKeychain::Error error = QKeychain::OtherError;
  // With `loop` as the context the connection ends when Run returns; a job finishing later cannot
  // reach the captured locals.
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

// QtKeychain's jobs belong to the application's thread: a call from another thread is
// handed to it and waited for (at most a little over the jobs' own limit).
template <typename R, typename F>
R OnAppThread(F call, R fallback) {
  // 12 seconds against the job's 10, so that a job that times out can still deliver its own
  // result.
  return modWindowThread::Ask(call, fallback, std::chrono::milliseconds(kLimitMs + 2000));
}

void LogFailure(const char* what, const std::string& key, QKeychain::Error error) {
  modLog::Log(std::string("Secret store: ") + what + " " + key + " failed, error " + std::to_string(error));
}

std::optional<std::string> ReadSecret(const std::string& key) {
  std::optional<std::string> secret;
  const auto error = Run(new QKeychain::ReadPasswordJob(kService), key, [&](QKeychain::ReadPasswordJob* job) {
    secret = job->textData().toStdString();
  });
  // A key that was never stored is an ordinary answer and is not logged.
  if (error != QKeychain::NoError && error != QKeychain::EntryNotFound) LogFailure("reading", key, error);
  return secret;
}

bool WriteSecret(const std::string& key, const std::string& secret) {
  auto* job = new QKeychain::WritePasswordJob(kService);
  job->setTextData(QString::fromStdString(secret));
  const auto error = Run(job, key, [](QKeychain::WritePasswordJob*) {});
  if (error != QKeychain::NoError) LogFailure("storing", key, error);
  return error == QKeychain::NoError;
}

bool RemoveSecret(const std::string& key) {
  const auto error = Run(new QKeychain::DeletePasswordJob(kService), key, [](QKeychain::DeletePasswordJob*) {});
  // Removing a key that does not exist counts as success.
  return error == QKeychain::NoError || error == QKeychain::EntryNotFound;
}

}  // namespace

std::optional<std::string> KeychainSecretStore::Read(const std::string& key) {
  // The lambda owns a copy of the key, so it does not depend on the caller's string once the wait
  // is given up.
  return OnAppThread([key] { return ReadSecret(key); }, std::optional<std::string>());
}

bool KeychainSecretStore::Write(const std::string& key, const std::string& secret) {
  // False does not prove that nothing was stored: a job past the limit is not cancelled.
  return OnAppThread([key, secret] { return WriteSecret(key, secret); }, false);
}

bool KeychainSecretStore::Remove(const std::string& key) {
  return OnAppThread([key] { return RemoveSecret(key); }, false);
}

}  // namespace ui
