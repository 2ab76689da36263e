#include "relay/clsClientSocket.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "core/App.h"

namespace {

// Relay threads of the whole process. Finished ones are joined when the next starts;
// the rest are stopped and joined at exit.
class RelayThreads {
 public:
  ~RelayThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.clear();  // each jthread asks its relay to stop and joins it
  }

  void Start(std::function<void(std::stop_token)> relay) {
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.remove_if([](const Entry& e) { return e.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Entry{done, std::jthread([relay = std::move(relay), done](std::stop_token stop) {
                               App::RunGuarded([&] { relay(stop); });
                               done->store(true);
                             })});
  }

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::list<Entry> threads_;
};

RelayThreads& Threads() {
  static RelayThreads threads;
  return threads;
}

}  // namespace

void clsClientSocket::Event_Connected(std::unique_ptr<platform::TcpSocket> client,
                                      std::unique_ptr<ConnectionSlot> slot) {
  StartRelayThread(std::move(client), m_account, std::move(slot));
}

void StartRelayThread(std::unique_ptr<platform::TcpSocket> client, AccountValues account,
                      std::unique_ptr<ConnectionSlot> slot) {
  std::shared_ptr<platform::TcpSocket> socket = std::move(client);
  std::shared_ptr<ConnectionSlot> held = std::move(slot);
  Threads().Start([socket, account, held](std::stop_token) {
    // No relay is built in yet: the client is let go at once.
    (void)account;
    socket->Close();
  });
}
