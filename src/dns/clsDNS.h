#pragma once
// The program's own DNS resolver: one question (A 1, PTR 12, MX 15 or AAAA 28) per lookup, asked
// over UDP and again over TCP when the answer comes truncated or the server takes no UDP;
// up to four attempts with a switch of server after a time-out, a refusal or a network
// error. Asks the shared cache first and records what it learns there, "no such name"
// answers included (IPv6 addresses are not kept, only their absence). Within a Budget scope (one rating) the lookups of the thread share a
// total time; once it is spent they answer at once without asking.
//
// Servers: the system's DNS server, then two public resolvers, then the system's again.
// BRISKO_DNS_SERVERS (comma-separated addresses) replaces the three servers in that order
// and BRISKO_DNS_PORT replaces port 53.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "dns/DNSMessage.h"
#include "platform/Net.h"

class clsDNS : public DNSMessage {
 public:
  static constexpr const char* kFirstPublicDNSServer = "208.67.222.222";
  static constexpr const char* kSecondPublicDNSServer = "208.67.220.220";
  // Time allowed to connect, and again for the whole reply, in ticks.
  static constexpr int64_t kTimeoutTicks = 300;

  clsDNS();
  ~clsDNS() override;
  clsDNS(const clsDNS&) = delete;
  clsDNS& operator=(const clsDNS&) = delete;

  int32_t Port() const;
  std::string DefaultDNSServer() const { return m_strDefaultDNSServer; }
  std::string Answer(int32_t index) const;
  int32_t AnswerCount() const { return static_cast<int32_t>(m_strAnswers.size()); }
  std::string RCodeAsString(int32_t code) const;
  std::string SocketErrorAsString() const;
  void SwitchServers();
  int32_t Lookup(const std::string& name, DNSRecordType type);
  // After a lookup that gave 8: whether a server (or the cache) said that the name has no
  // record of the type, rather than failing (a server failure or refusal also gives 8).
  bool AnsweredNo() const { return m_bAnsweredNo; }
  std::string CurrentDNSServer() const { return m_strCurrentDNSServer; }

  static std::string FirstPublicDNSServer();
  static std::string SecondPublicDNSServer();

  // Bounds the time this thread's lookups wait for servers while it lives; scopes nest.
  class Budget {
   public:
    explicit Budget(double seconds);
    ~Budget();
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

   private:
    int64_t m_previous;
  };
  // True when a budget of this thread is spent.
  static bool BudgetSpent();

 private:
  void Constructor();
  void Destructor();
  int32_t NSLookup(const std::string& name, DNSRecordType type);
  int32_t AskServer(const std::string& question, DNSRecordType type);
  enum class Udp { kAnswered, kAskOverTcp, kTimeout, kNetworkError };
  Udp AskOverUdp(const std::string& message, int64_t deadline);
  void TakeAnswers(const std::string& name, DNSRecordType type);
  void TakeMailExchanges(const std::string& name);

  std::vector<std::string> m_strRCodes;
  std::string m_strDefaultDNSServer;
  std::unique_ptr<platform::TcpSocket> m_socketDNS;
  std::vector<std::string> m_strAnswers;
  std::string m_strCurrentDNSServer;
  std::chrono::seconds m_negativeTTL{300};  // of the last reply
  bool m_bAnsweredNo = false;
};
