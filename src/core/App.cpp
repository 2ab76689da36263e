#include "core/App.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/SharedValue.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "platform/Memory.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

#ifndef BRISKO_VERSION
#define BRISKO_VERSION "1.0"
#endif

namespace {

core::SharedValue<const std::function<void()>>& ToolLoader() {
  static core::SharedValue<const std::function<void()>> load;
  return load;
}

// Rebuilt whole under the named lock "protectfriends" and swapped in: readers take the
// current dictionary without that lock.
using FriendsDict = text::CIDict<int32_t>;
core::SharedValue<const FriendsDict>& Friends() {
  static core::SharedValue<const FriendsDict> dict{std::make_shared<const FriendsDict>()};
  return dict;
}

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
  uint64_t last = 0;
  std::map<uint64_t, std::string> names;  // by the order they started
  std::map<uint64_t, std::string> saves;  // those of them to be finished at the end
};

Registry& Works() {
  static Registry* works = new Registry;  // never destroyed: a thread may end after exit began
  return *works;
}

}  // namespace

std::string App::LongVersion() { return std::string("Brisko SE ") + BRISKO_VERSION; }

void App::Event_Open() {
  LoadDictionaryTools();
  LoadFriends();
}

std::shared_ptr<App::Work> App::StartWork(std::string what, std::function<void(std::stop_token)> work,
                                          AtTheEnd atTheEnd) {
  Registry& running = Works();
  auto handle = std::make_shared<App::Work>();
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(running.mutex);
    ++running.count;
    id = ++running.last;
    if (atTheEnd == AtTheEnd::kFinished) running.saves.emplace(id, what);
    running.names.emplace(id, std::move(what));
  }
  std::thread([work = std::move(work), handle, id, &running] {
    {
      std::stop_callback onQuit(QuitToken(), [&handle] { handle->RequestStop(); });
      RunGuarded([&] { work(handle->m_stop.get_token()); });
    }
    {
      std::lock_guard<std::mutex> lock(handle->m_mutex);
      handle->m_bEnded = true;
    }
    handle->m_changed.notify_all();
    // What the work freed beyond the memory the process keeps goes back to the system.
    platform::GiveBackFreedMemory();
    std::unique_lock<std::mutex> lock(running.mutex);
    --running.count;
    running.names.erase(id);
    running.saves.erase(id);
    // Told only once the thread is gone, so that a waiter may end the process right after.
    std::notify_all_at_thread_exit(running.ended, std::move(lock));
  }).detach();
  return handle;
}

void App::Work::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_changed.wait(lock, [this] { return m_bEnded; });
}

bool App::WaitForWork(std::chrono::steady_clock::time_point deadline) {
  Registry& running = Works();
  std::unique_lock<std::mutex> lock(running.mutex);
  return running.ended.wait_until(lock, deadline, [&] { return running.count == 0; });
}

void App::WaitForSaves() {
  Registry& running = Works();
  std::unique_lock<std::mutex> lock(running.mutex);
  running.ended.wait(lock, [&] { return running.saves.empty(); });
}

std::vector<std::string> App::RunningWork(bool saves) {
  Registry& running = Works();
  std::lock_guard<std::mutex> lock(running.mutex);
  std::vector<std::string> names;
  for (const auto& [id, name] : saves ? running.saves : running.names) names.push_back(name);
  return names;
}

void App::InstallToolLoader(std::function<void()> load) {
  ToolLoader().store(load ? std::make_shared<const std::function<void()>>(std::move(load)) : nullptr);
}

void App::LoadDictionaryTools() {
  if (const auto load = ToolLoader().load()) (*load)();
}

void App::LoadFriends() {
  platform::NamedLockGuard lock("protectfriends");
  auto friends = std::make_shared<FriendsDict>();
  auto db = modDatabase::OpenPreferencesDatabase();
  auto rs = db->Query("SELECT * FROM Friends");
  // Friends that cannot be read leave those read before, as every value a rating reads.
  if (!rs) return;
  for (; !rs->AtEnd(); rs->MoveNext()) {
    // The first row of an address keeps its number; the address is used as stored.
    friends->try_emplace(rs->Field("emailaddress").StringValue(),
                         static_cast<int32_t>(rs->Field("friendnumber").IntegerValue()));
  }
  db->Close();
  Friends().store(std::move(friends));
}

bool App::IsFriend(const std::string& address) { return Friends().load()->count(address) > 0; }

bool App::Event_UnhandledException(int32_t number, const std::string& message) {
  std::string errorText = "(";
  errorText += std::to_string(number);
  errorText += ") ";
  errorText += message.empty() ? "unspecified" : message;
  std::string hints =
      "Do you need to update your database?\r\n"
      "Are you running the program from the download archive?\r\n";
  modHelpers::ShowErrorDialog(errorText, hints);
  return true;
}

void App::ReportUnhandledException(std::exception_ptr error) {
  int32_t number = 0;
  std::string message;
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    number = e.code().value();
    message = e.what();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
  }
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    Event_UnhandledException(number, message);
    return;
  }
  QMetaObject::invokeMethod(app, [number, message] { Event_UnhandledException(number, message); },
                            Qt::QueuedConnection);
}
