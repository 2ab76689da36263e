#include "relay/clsClientSocket.h"

#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include "core/App.h"
#include "core/modAccounts.h"
#include "core/modLog.h"
#include "platform/Memory.h"
#include "relay/clsMessageMoverIMAP.h"
#include "relay/clsMessageMoverPOP.h"

namespace {

// Relay threads of the whole process. Finished ones are joined when the next starts; the rest
// are stopped and joined at the end of the run (App::EndWork), or else at exit.
class RelayThreads {
 public:
  RelayThreads() {
    App::OwnThreads("the relays' end", [this] { StopAll(); });
  }
  ~RelayThreads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.clear();  // each jthread asks its relay to stop and joins it
  }

  // Asks every relay to stop and waits for them; none starts afterwards.
  void StopAll() {
    std::list<Entry> ending;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_stopped = true;
      ending.swap(m_threads);
    }
    for (Entry& e : ending) e.thread.request_stop();
    ending.clear();  // joins each
  }

  // False once StopAll has run.
  bool Start(std::function<void(std::stop_token)> relay) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped) return false;
    m_threads.remove_if([](const Entry& e) { return e.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_threads.push_back(Entry{done, std::jthread([relay = std::move(relay), done](std::stop_token stop) {
                               App::RunGuarded([&] { relay(stop); });
                               // What the session freed beyond the memory the process keeps goes back.
                               platform::GiveBackFreedMemory();
                               done->store(true);
                             })});
    return true;
  }

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex m_mutex;
  std::list<Entry> m_threads;
  bool m_stopped = false;
};

RelayThreads& Threads() {
  static RelayThreads threads;
  return threads;
}

}  // namespace

void clsClientSocket::Event_Connected(std::unique_ptr<platform::TcpSocket> client,
                                      std::unique_ptr<ConnectionSlot> slot) {
  modLog::Log("socket supporting " + m_account.emailAddress + " connects");
  StartRelayThread(std::move(client), m_account, std::move(slot));
}

namespace {

// The relay of an account type; null for a type without one.
std::shared_ptr<clsMessageMover> NewRelay(const AccountValues& account) {
  std::shared_ptr<clsMessageMover> relay;
  using modAccounts::AccountType;
  const auto type = static_cast<AccountType>(account.type);
  switch (type) {
    case AccountType::Pop3:
    case AccountType::Pop3Tls:
      relay = std::make_shared<clsMessageMoverPOP>();
      break;
    case AccountType::Imap:
    case AccountType::ImapTls: {
      auto imap = std::make_shared<clsMessageMoverIMAP>();
      imap->Session(App::GetNextIMAPSession());
      relay = imap;
      break;
    }
    default:
      return nullptr;
  }
  relay->SecureServer(modAccounts::IsTls(type));
  relay->ServerURL(account.serverURL);
  relay->ServerPort(account.serverPort);
  return relay;
}

}  // namespace

void StartRelayThread(std::unique_ptr<platform::TcpSocket> client, AccountValues account,
                      std::unique_ptr<ConnectionSlot> slot) {
  std::shared_ptr<clsMessageMover> relay = NewRelay(account);
  if (!relay) {
    client->Close();
    return;
  }
  relay->ClientSocket(std::move(client));
  std::shared_ptr<ConnectionSlot> held = std::move(slot);
  // The slot is freed only when the relay object is gone and its connections closed.
  Threads().Start([relay = std::move(relay), held](std::stop_token stop) mutable {
    relay->Event_Run(stop);
    relay.reset();
    held.reset();
  });
}

void StopAllRelayThreads() { Threads().StopAll(); }
