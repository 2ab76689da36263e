#include "relay/Listeners.h"

#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modLog.h"

void Listeners::StartAllServerSockets() {
  // A port listened on keeps its socket: a client that connected a moment before waits in its
  // backlog and is served by the account as stored now. The ports no account takes close at the end.
  Listening kept = TakeAll();
  auto db = modDatabase::OpenPreferencesDatabase();
  // Each row is an account of its own, also when two share an address (POP3 and IMAP for one
  // mailbox): its listener reads its settings by the row, not by the address.
  auto rs = db->Query("SELECT rowid AS accountrow, emailaddress, type FROM Accounts");
  if (!rs) return;
  for (; !rs->AtEnd(); rs->MoveNext()) {
    if (SocketList* list = ListOf(rs->Field("type").IntegerValue()))
      AddSocket(*list, rs->Field("emailaddress").StringValue(), rs->Field("accountrow").IntegerValue(), *db, kept);
  }
}

Listeners::SocketList* Listeners::ListOf(int64_t type) {
  switch (static_cast<modAccounts::AccountType>(type)) {
    case modAccounts::AccountType::Pop3: return &m_clsServerSocketsPOP;
    case modAccounts::AccountType::Pop3Tls: return &m_clsServerSocketsPOPSSL;
    case modAccounts::AccountType::Imap: return &m_clsServerSocketsIMAP;
    case modAccounts::AccountType::ImapTls: return &m_clsServerSocketsIMAPSSL;
  }
  return nullptr;
}

void Listeners::AddSocket(SocketList& list, const std::string& emailAddress, int64_t row, platform::Database& db,
                          Listening& kept) {
  auto rs = db.Query("SELECT type, localport, remoteserver, remoteport FROM Accounts WHERE rowid = ? AND enabled = 0",
                     {row});
  if (!modDatabase::IsValidRSwRecord(rs)) return;
  // A port of 0 or none would have the system pick any free port, which no client knows.
  const int64_t port = rs->Field("localport").IntegerValue();
  std::unique_ptr<clsServerSocket> socket = modHelpers::IsPort(port) ? std::make_unique<clsServerSocket>() : nullptr;
  if (socket) {
    socket->MinimumSocketsAvailable(2);
    socket->MaximumSocketsConnected(10);
    socket->Port(static_cast<int32_t>(port));
    socket->EmailAddress(emailAddress);
    socket->ServerURL(rs->Field("remoteserver").StringValue());
    socket->ServerPort(static_cast<int32_t>(rs->Field("remoteport").IntegerValue()));
    socket->Type(static_cast<int32_t>(rs->Field("type").IntegerValue()));
    if (auto listening = kept.find(static_cast<int32_t>(port)); listening != kept.end()) {
      socket->Listen(std::move(listening->second));
      kept.erase(listening);
    } else {
      socket->Listen();
    }
  }
  if (socket && socket->IsListening()) {
    list.push_back(std::move(socket));
  } else if (socket && socket->LastErrorCode() == platform::kAddressInUse && !HeldHere(static_cast<int32_t>(port))) {
    modLog::Log("Port " + std::to_string(port) + " is in use: Brisko listens for " + emailAddress +
                " as soon as it is free.");
    m_waiting.push_back({std::move(socket), &list, std::chrono::steady_clock::now(), {}});
  } else {
    modHelpers::ShowErrorDialog("Error listening.", emailAddress);
  }
}

void Listeners::ListenWhereFree() {
  constexpr auto kSaidAfter = std::chrono::minutes(1);
  constexpr auto kLaterTries = std::chrono::seconds(10);  // once said: a port another program keeps
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> toSay;  // said once the list is left: the window's own loop may call again
  for (size_t i = 0; i < m_waiting.size();) {
    Waiting& waiting = m_waiting[i];
    if (now < waiting.next) {
      ++i;
      continue;
    }
    waiting.socket->Listen();
    if (waiting.socket->IsListening()) {
      modLog::Log("Port " + std::to_string(waiting.socket->ListeningPort()) + " is free: Brisko listens on it now.");
      waiting.list->push_back(std::move(waiting.socket));
      m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (HeldHere(waiting.socket->Port())) {
      // Another account of this run took it meanwhile: waiting would not free it.
      if (!waiting.said) toSay.push_back(waiting.socket->EmailAddress());
      m_waiting.erase(m_waiting.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    if (waiting.said) waiting.next = now + kLaterTries;
    if (!waiting.said && now - waiting.since >= kSaidAfter) {
      waiting.said = true;
      toSay.push_back(waiting.socket->EmailAddress());
    }
    ++i;
  }
  for (const std::string& address : toSay) modHelpers::ShowErrorDialog("Error listening.", address);
}

void Listeners::StopAllServerSockets() { TakeAll(); }

Listeners::Listening Listeners::TakeAll() {
  m_waiting.clear();
  Listening taken;
  for (SocketList* list : Lists(*this)) {
    for (auto& socket : *list) {
      if (!socket->IsListening()) continue;
      const int32_t port = socket->ListeningPort();
      taken.emplace(port, socket->HandOver());
    }
    list->clear();
  }
  return taken;
}

bool Listeners::HeldHere(int32_t port) const {
  for (const SocketList* list : Lists(*this))
    for (const auto& socket : *list)
      if (socket->ListeningPort() == port) return true;
  return false;
}

size_t Listeners::ServerSocketCount() const {
  size_t count = 0;
  for (const SocketList* list : Lists(*this)) count += list->size();
  return count;
}
