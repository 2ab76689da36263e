#pragma once
// One "Received" trace header taken apart: the from part, the receiving host, the protocol
// word, the for-address, the sending IPv4 address with its reverse-DNS domain, and whether
// the hop is public (Valid) and its claim matches the reverse-DNS domain (Verifies).
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class clsReceivedLine {
 public:
  // The reverse-DNS answers of one message, by address: a message that names one address in
  // many lines asks DNS once for it, whatever the answer (the resolver's own cache keeps only
  // some answers, and none while the servers are silent).
  struct PtrAnswer {
    int32_t result = 0;
    std::string resultText;
    std::vector<std::string> answers;
  };
  using PtrAnswers = std::unordered_map<std::string, PtrAnswer>;
  // The answers the parses of this line share with the other lines of its message.
  void SharePtrAnswers(PtrAnswers* answers) { m_ptrAnswers = answers; }

  void RawReceivedLine(const std::string& value) { m_strRawReceivedLine = value; }
  const std::string& RawReceivedLine() const { return m_strRawReceivedLine; }
  void ReceivedBy(const std::string& value) { m_strReceivedBy = value; }
  const std::string& ReceivedBy() const { return m_strReceivedBy; }
  void ReceivedFrom(const std::string& value) { m_strReceivedFrom = value; }
  const std::string& ReceivedFrom() const { return m_strReceivedFrom; }
  void ReceivedFor(const std::string& value) { m_strReceivedFor = value; }
  const std::string& ReceivedFor() const { return m_strReceivedFor; }
  void ReceivedFromIP(const std::string& value) { m_strReceivedFromIP = value; }
  const std::string& ReceivedFromIP() const { return m_strReceivedFromIP; }
  void ReceivedFromIPsDomain(const std::string& value) { m_strFromIPsDomain = value; }
  const std::string& ReceivedFromIPsDomain() const { return m_strFromIPsDomain; }
  void Verifies(bool value) { m_bVerifies = value; }
  bool Verifies() const { return m_bVerifies; }
  void ReceivedFromDomain(const std::string& value) { m_strFromDomain = value; }
  const std::string& ReceivedFromDomain() const { return m_strFromDomain; }
  void Valid(bool value) { m_bValid = value; }
  bool Valid() const { return m_bValid; }
  const std::string& ReceivedDateUTC() const { return m_strDateUTC; }
  void ReceivedDateUTC(const std::string& value) { m_strDateUTC = value; }
  // The main parse: "from" or "by" first, with a with/via/using part and a ";".
  void ParseReceivedLine();
  const std::string& ReceivedWith() const { return m_strReceivedWith; }
  void ReceivedWith(const std::string& value) { m_strReceivedWith = value; }
  bool ReceivedFromIsCableModem() const;
  bool ReceivedByIsCableModem() const;
  // The looser parse for chains in which no line passed the main parse and its protocol test.
  void ParseReceivedLineNoProtocol();

  // The sending address named in a from part (last public bracketed quad, then one in
  // parentheses, then the quad after an "@", then the first quad anywhere).
  static std::string SendingAddress(const std::string& fromPart);
  // Characters outside ASCII become "?".
  static std::string ToASCII(const std::string& value);

 private:
  const PtrAnswer& LookupPtr(const std::string& address);

  std::string m_strRawReceivedLine;
  std::string m_strReceivedFrom;
  std::string m_strReceivedBy;
  std::string m_strReceivedFor;
  std::string m_strReceivedFromIP;
  std::string m_strFromIPsDomain;
  bool m_bVerifies = false;
  bool m_bValid = false;
  std::string m_strFromDomain;
  std::string m_strDateUTC;
  std::string m_strReceivedWith;
  PtrAnswers* m_ptrAnswers = nullptr;
  PtrAnswers m_ownPtrAnswers;  // when the line is parsed on its own
};
