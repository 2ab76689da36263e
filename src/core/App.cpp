#include "core/App.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/SharedValue.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modWindowThread.h"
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

// A layer's own threads and how they end (App::OwnThreads).
struct OwnedThreads {
  std::string what;
  std::function<void()> end;
  bool ending = false;
};

struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  int count = 0;
  uint64_t last = 0;
  std::map<uint64_t, std::string> names;   // by the order they started
  std::map<uint64_t, std::string> saves;   // those of them to be finished at the end
  std::map<uint64_t, std::thread> threads;  // of the works running
  std::vector<std::thread> returned;        // of the works that have returned, to be joined
  bool closed = false;                      // the end: no thread starts
  std::vector<OwnedThreads> owned;
  bool ownedEnding = false;
};

// Never destroyed: a thread left behind at the end may still reach them while the process ends.
Registry& Works() {
  static Registry* works = new Registry;
  return *works;
}

std::stop_source& Quit() {
  static std::stop_source* quit = new std::stop_source;
  return *quit;
}

void Join(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) thread.join();
  threads.clear();
}

}  // namespace

std::string App::LongVersion() { return std::string("Brisko SE ") + BRISKO_VERSION; }

void App::Event_Open() {
  LoadDictionaryTools();
  LoadFriends();
}

void App::RequestQuit() { Quit().request_stop(); }

bool App::Quitting() { return Quit().stop_requested(); }

std::stop_token App::QuitToken() { return Quit().get_token(); }

std::shared_ptr<App::Work> App::StartWork(std::string what, std::function<void(std::stop_token)> work,
                                          AtTheEnd atTheEnd) {
  Registry& running = Works();
  auto handle = std::make_shared<App::Work>();
  std::vector<std::thread> returned;
  std::unique_lock<std::mutex> lock(running.mutex);
  returned.swap(running.returned);
  if (running.closed) {
    lock.unlock();
    Join(returned);
    if (atTheEnd == AtTheEnd::kFinished) {
      handle->RequestStop();  // as every work at the end; a save goes on to its end all the same
      RunGuarded([&] { work(handle->m_stop.get_token()); });
    }
    handle->Ended();
    return handle;
  }
  const uint64_t id = ++running.last;
  // Made under the lock, so that the thread finds itself among the threads when it returns.
  running.threads.emplace(id, std::thread([work = std::move(work), handle, id, &running] {
    {
      std::stop_callback onQuit(QuitToken(), [&handle] { handle->RequestStop(); });
      RunGuarded([&] { work(handle->m_stop.get_token()); });
    }
    handle->Ended();
    // What the work freed beyond the memory the process keeps goes back to the system.
    platform::GiveBackFreedMemory();
    std::unique_lock<std::mutex> lock(running.mutex);
    --running.count;
    running.names.erase(id);
    running.saves.erase(id);
    const auto self = running.threads.find(id);
    running.returned.push_back(std::move(self->second));
    running.threads.erase(self);
    // Told only once the thread is gone, so that a waiter may end the process right after.
    std::notify_all_at_thread_exit(running.ended, std::move(lock));
  }));
  ++running.count;
  if (atTheEnd == AtTheEnd::kFinished) running.saves.emplace(id, what);
  running.names.emplace(id, std::move(what));
  lock.unlock();
  Join(returned);
  return handle;
}

void App::Work::Ended() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnded = true;
  }
  m_changed.notify_all();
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

void App::OwnThreads(std::string what, std::function<void()> end) {
  Registry& running = Works();
  std::unique_lock<std::mutex> lock(running.mutex);
  if (running.closed) {
    lock.unlock();
    end();
    return;
  }
  running.owned.push_back({std::move(what), std::move(end), false});
  if (!running.ownedEnding) return;
  lock.unlock();
  EndOwnedThreads();
}

void App::EndOwnedThreads() {
  Registry& running = Works();
  std::vector<OwnedThreads> ending;
  {
    std::lock_guard<std::mutex> lock(running.mutex);
    running.ownedEnding = true;
    for (OwnedThreads& owned : running.owned) {
      if (owned.ending) continue;
      owned.ending = true;
      ending.push_back(owned);
    }
  }
  for (OwnedThreads& owned : ending) StartWork(owned.what, [end = owned.end](std::stop_token) { end(); });
}

std::vector<std::string> App::EndWork(std::chrono::steady_clock::time_point deadline,
                                      std::chrono::steady_clock::time_point savesDeadline) {
  RequestQuit();
  EndOwnedThreads();
  Registry& running = Works();
  std::unique_lock<std::mutex> lock(running.mutex);
  running.closed = true;
  running.ended.wait_until(lock, deadline, [&] { return running.count == static_cast<int>(running.saves.size()); });
  if (savesDeadline == std::chrono::steady_clock::time_point::max()) {
    running.ended.wait(lock, [&] { return running.saves.empty(); });
  } else {
    running.ended.wait_until(lock, savesDeadline, [&] { return running.saves.empty(); });
  }
  std::vector<std::string> left;
  for (const auto& [id, name] : running.names) left.push_back(name);
  std::vector<std::thread> returned;
  returned.swap(running.returned);
  lock.unlock();
  Join(returned);
  return left;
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
  if (!modWindowThread::Running()) {
    Event_UnhandledException(number, message);
    return;
  }
  modWindowThread::Later([number, message] { Event_UnhandledException(number, message); });
}
