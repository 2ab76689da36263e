#include "relay/Listeners.h"

#include "core/modAccounts.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"

void Listeners::StartAllServerSockets() {
  auto db = modDatabase::OpenPreferencesDatabase();
  // Each row is an account of its own, also when two share an address (POP3 and IMAP for one
  // mailbox): its listener reads its settings by the row, not by the address.
  auto rs = db->Query("SELECT rowid AS accountrow, emailaddress, type FROM Accounts");
  if (!rs) return;
  for (; !rs->AtEnd(); rs->MoveNext()) {
    const std::string address = rs->Field("emailaddress").StringValue();
    const int64_t row = rs->Field("accountrow").IntegerValue();
    switch (static_cast<modAccounts::AccountType>(rs->Field("type").IntegerValue())) {
      case modAccounts::AccountType::Pop3:
        AddPOPSocket(address, row, *db);
        break;
      case modAccounts::AccountType::Pop3Tls:
        AddPOPSSLSocket(address, row, *db);
        break;
      case modAccounts::AccountType::Imap:
        AddIMAPSocket(address, row, *db);
        break;
      case modAccounts::AccountType::ImapTls:
        AddIMAPSSLSocket(address, row, *db);
        break;
      default: break;
    }
  }
}

void Listeners::AddPOPSocket(const std::string& a, int64_t row, platform::Database& db) {
  AddSocket(m_clsServerSocketsPOP, a, row, db);
}
void Listeners::AddPOPSSLSocket(const std::string& a, int64_t row, platform::Database& db) {
  AddSocket(m_clsServerSocketsPOPSSL, a, row, db);
}
void Listeners::AddIMAPSocket(const std::string& a, int64_t row, platform::Database& db) {
  AddSocket(m_clsServerSocketsIMAP, a, row, db);
}
void Listeners::AddIMAPSSLSocket(const std::string& a, int64_t row, platform::Database& db) {
  AddSocket(m_clsServerSocketsIMAPSSL, a, row, db);
}

void Listeners::AddSocket(SocketList& list, const std::string& emailAddress, int64_t row, platform::Database& db) {
  auto rs = db.Query("SELECT type, localport, remoteserver, remoteport FROM Accounts WHERE rowid = ? AND enabled = 0",
                     {row});
  if (!modDatabase::IsValidRSwRecord(rs)) return;
  // A port of 0 or none would have the system pick any free port, which no client knows.
  const int64_t port = rs->Field("localport").IntegerValue();
  std::unique_ptr<clsServerSocket> socket = port >= 1 && port <= 65535 ? std::make_unique<clsServerSocket>() : nullptr;
  if (socket) {
    socket->MinimumSocketsAvailable(2);
    socket->MaximumSocketsConnected(10);
    socket->Port(static_cast<int32_t>(port));
    socket->EmailAddress(emailAddress);
    socket->ServerURL(rs->Field("remoteserver").StringValue());
    socket->ServerPort(static_cast<int32_t>(rs->Field("remoteport").IntegerValue()));
    socket->Type(static_cast<int32_t>(rs->Field("type").IntegerValue()));
    socket->Listen();
  }
  if (socket && socket->IsListening()) {
    list.push_back(std::move(socket));
  } else {
    modHelpers::ShowErrorDialog("Error listening.", emailAddress);
  }
}

void Listeners::StopAllServerSockets() {
  for (SocketList* list :
       {&m_clsServerSocketsIMAP, &m_clsServerSocketsIMAPSSL, &m_clsServerSocketsPOP, &m_clsServerSocketsPOPSSL}) {
    while (!list->empty()) {
      if (list->front()->IsListening()) list->front()->StopListening();
      list->erase(list->begin());
    }
  }
}

size_t Listeners::ServerSocketCount() const {
  return m_clsServerSocketsPOP.size() + m_clsServerSocketsPOPSSL.size() + m_clsServerSocketsIMAP.size() +
         m_clsServerSocketsIMAPSSL.size();
}
