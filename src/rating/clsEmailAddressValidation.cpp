/*
 * Finds out whether a domain would take mail for an address by looking up its MX records and
 * holding an SMTP dialogue with one exchanger after another until one accepts. Validate picks the
 * hosts; SendTestMessage vets the address, connects, and then alternates Transmit and GetResponse
 * in the order the protocol demands. The socket and the pending bytes belong to one dialogue and
 * are renewed together. The loopback permission and the port are process-wide atomics, shared by
 * all instances.
 */
#include "rating/clsEmailAddressValidation.h"

#include <atomic>

#include "dns/clsDNS.h"
#include "dns/modDNSHelpers.h"
#include "platform/Net.h"
#include "platform/SmtpReply.h"
#include "platform/Text.h"

namespace {

constexpr int64_t kConnectTicks = 1000;
// A reply gives up once more than 10 whole seconds have passed.
constexpr int kReplyMs = 11 * 1000;

std::atomic<bool> g_allowLoopback{false};
std::atomic<int> g_port{25};

// The probe talks only to public IPv4 addresses.
bool MayConnectTo(const std::string& address) {
  const auto octets = text::Split(address, ".");
  // An empty address, as from a failed lookup, ends here too, since Split gives it one part and
  // not four.
  if (octets.size() != 4 || modDNSHelpers::OnlyIPAddress(address) != address) return false;
  const int64_t first = text::IntVal(octets[0]);
  if (first == 127) return g_allowLoopback.load();
  // 0.x.x.x is "this network"; from 224 on come multicast and reserved ranges.
  if (first == 0 || first >= 224) return false;
  if (first == 100 && text::IntVal(octets[1]) >= 64 && text::IntVal(octets[1]) <= 127) return false;
  return modDNSHelpers::IsRoutableIPAddress(address);
}

// An address that could smuggle another command or argument into the dialogue.
bool UnsafeInCommand(const std::string& address) {
  return address.find_first_of("\r\n<> \t") != std::string::npos;
}

}  // namespace

clsEmailAddressValidation::clsEmailAddressValidation() = default;
clsEmailAddressValidation::~clsEmailAddressValidation() = default;

void clsEmailAddressValidation::AllowLoopbackForTesting(bool allow) { g_allowLoopback = allow; }
void clsEmailAddressValidation::PortForTesting(int port) { g_port = port; }

bool clsEmailAddressValidation::Validate(const std::string& address) {
  clsDNS dns;
  if (address.empty()) return false;
  const std::string bare = modDNSHelpers::OnlyEmailAddress(address);
  if (bare.empty() || UnsafeInCommand(bare)) return false;
  const size_t at = bare.rfind('@');
  // Without an @ the whole text is taken as the domain.
  const std::string domain = at == std::string::npos ? bare : bare.substr(at + 1);
  if (domain.empty() || dns.Lookup(domain, DNSRecordType::MX) != 0) return false;
  for (int32_t i = 0; i < dns.ANCOUNT; ++i) {
    // A refusal or failure moves on to the next exchanger, so false means that none of them
    // accepted.
    if (SendTestMessage(modDNSHelpers::OnlyMailExchange(dns.Answer(i)), bare)) return true;
  }
  return false;
}

bool clsEmailAddressValidation::SendTestMessage(const std::string& host, const std::string& address) {
  if (host.empty() || UnsafeInCommand(address)) return false;
  // Connect to the address we checked, not to a name that could resolve anew.
  const std::string ip = modDNSHelpers::OnlyIPAddress(host) == host ? host : modDNSHelpers::LookupIPAddressFromDomain(host);
  if (!MayConnectTo(ip)) return false;

  m_TCPSocket = std::make_unique<platform::TcpSocket>();
  // Bytes left from an earlier dialogue would be read as this server's greeting.
  m_strPending.clear();
  m_TCPSocket->Port = g_port.load();
  m_TCPSocket->Address = ip;
  // Gives up at the deadline or at the first socket error.
  m_TCPSocket->ConnectAndWait(static_cast<int>(kConnectTicks * 1000 / 60));
  if (!m_TCPSocket->IsConnected()) return false;

  if (!GetResponse("220")) return false;
  Transmit("HELO Brisko_Validater");
  if (!GetResponse("250")) return false;
  Transmit(std::string("MAIL FROM: <") + kSenderAddress + ">");
  if (!GetResponse("250")) return false;
  Transmit("RCPT TO: <" + address + ">");
  const bool accepted = GetResponse("250");
  // Sent whichever way RCPT was answered, which is why the answer is stored first; the reply to
  // QUIT is not awaited.
  Transmit("QUIT");
  m_TCPSocket->Close();
  return accepted;
}

void clsEmailAddressValidation::Transmit(const std::string& command) {
  if (!m_TCPSocket) return;
  m_TCPSocket->Write(command + "\r\n", 10000);
}

bool clsEmailAddressValidation::GetResponse(const std::string& code) {
  if (!m_TCPSocket) return false;
  const platform::smtp::ReplyWait wait = platform::smtp::ReadReply(*m_TCPSocket, m_strPending, kReplyMs);
  // A timeout, a socket error and a reply whose lines disagree on the code all count as a
  // mismatch.
  return wait.result == platform::smtp::ReplyWait::kReply && platform::smtp::ReplyCode(wait.reply) == code;
}
