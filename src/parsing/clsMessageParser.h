#pragma once
// The parsed form of one raw message: the platform's message parser plus the envelope
// header values, the To, CC and BCC address lists and the chain of Received lines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "parsing/clsEmailAddressPair.h"
#include "parsing/clsReceivedLine.h"
#include "platform/MailMessage.h"

class clsMessageParser : public platform::MailMessage {
 public:
  using AddressList = std::vector<clsEmailAddressPair>;

  // Received lines read for the chain (real mail has under 30): of a longer trace the
  // kReceivedFromTop lines nearest the recipient and the kReceivedFromBottom nearest the
  // sender. Each parsed line may cost a reverse-DNS lookup.
  static constexpr size_t kReceivedFromTop = 40;
  static constexpr size_t kReceivedFromBottom = 10;
  // The header list keeps as many of them past its own limit.
  static_assert(kReceivedFromTop <= kKeptFirst && kReceivedFromBottom <= kKeptLast);
  // The part of a Received line read for the chain (real ones are a few hundred bytes).
  static constexpr size_t kMaxReceivedLine = 16 * 1024;
  // Addresses kept of each of the To, CC and BCC values: the rest of a longer value is not
  // read (a record takes several times the text of a short address).
  static constexpr size_t kMaxAddresses = 10000;

  clsMessageParser() { Constructor(); }
  void Constructor() {}

  // Received chain.
  void AddReceivedLine(const std::string& value);
  int32_t ReceivedLineCount() const { return m_nReceivedLineCount; }
  void ParseReceivedLines();
  std::string RawReceivedLine(int32_t i) const;
  std::string GetRoutableIPAddress(const std::string& value) const;
  std::string GetReceivedFor(const std::string& value) const;
  std::string ReceivedLineFrom(int32_t i) const;
  std::string ReceivedLineFromIP(int32_t i) const;
  std::string ReceivedLineBy(int32_t i) const;
  std::string ReceivedLineFor(int32_t i) const;
  std::string ReceivedLineFromIPsDomain(int32_t i) const;
  bool ReceivedLineVerifies(int32_t i) const;
  int32_t Status() const { return m_nStatus; }
  std::string ErrorMessage() const { return m_strErrorMessage; }
  std::string ReceivedLineFromDomain(int32_t i) const;
  bool ReceivedLineValid(int32_t i) const;
  std::string ReceivedLineDateUTC(int32_t i) const;
  bool ReceivedLineFromIsCableModem(int32_t i) const;
  bool ReceivedLineByIsCableModem(int32_t i) const;

  // Source: parses the raw text; warns when it has fewer than 4 header lines. Without `keep`
  // the text is only read, not kept (RawMessageSource() is then empty): a rating reads the
  // text its caller holds.
  void RawMessageSource(std::string_view raw, bool keep = true);
  const std::string& RawMessageSource() const { return Source(); }

  // The envelope fields are the values of the last header of each name, read where the
  // header list holds them.
  void ParseEnvelope();
  const std::string& ReturnPath() const { return HeaderValue(m_nReturnPath); }
  const std::string& Date() const { return HeaderValue(m_nDate); }
  const std::string& From() const { return HeaderValue(m_nFrom); }
  const std::string& Sender() const { return HeaderValue(m_nSender); }
  const std::string& Too() const { return HeaderValue(m_nTo); }
  const std::string& CC() const { return HeaderValue(m_nCC); }
  const std::string& BCC() const { return HeaderValue(m_nBCC); }
  const std::string& ReplyTo() const { return HeaderValue(m_nReplyTo); }
  std::string Subject() const override { return HeaderValue(m_nSubject); }
  // The same without a copy.
  const std::string& EnvelopeSubject() const { return HeaderValue(m_nSubject); }
  const std::string& MessageID() const { return HeaderValue(m_nMessageID); }

  void ParseEmailAddresses();
  static bool IsCopyEmailAddress(const AddressList& list, const std::string& address);
  static void AddProperNameToEmailAddress(AddressList& list, const std::string& address, const std::string& name);
  bool HTMLContainsObfuscation() const;
  bool TextContainsObfuscation() const;
  void ParseReceivedLinesNoProtocol();
  void AddReceivedLineNoProtocol(const std::string& value);
  AddressList& AP_To() { return m_clsTo; }
  AddressList& AP_CC() { return m_clsCC; }
  AddressList& AP_BCC() { return m_clsBCC; }
  const std::string& XMailer() const { return HeaderValue(m_nXMailer); }

  // The quoted-printable obfuscation test that both body tests apply.
  static bool ContainsObfuscation(const std::string& body);

 private:
  const clsReceivedLine& Hop(int32_t i) const;
  template <typename Add>
  void WalkReceivedHeaders(Add add);
  void ParseAddresses(const std::string& value, AddressList& list);

  std::vector<clsReceivedLine> m_clsReceivedLines;
  int32_t m_nReceivedLineCount = 0;
  int32_t m_nStatus = 0;
  std::string m_strErrorMessage;
  // Places in the header list; npos (no header) reads as "".
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t m_nReturnPath = kNone;
  size_t m_nDate = kNone;
  size_t m_nFrom = kNone;
  size_t m_nSender = kNone;
  size_t m_nTo = kNone;
  size_t m_nCC = kNone;
  size_t m_nBCC = kNone;
  size_t m_nReplyTo = kNone;
  size_t m_nSubject = kNone;
  size_t m_nMessageID = kNone;
  AddressList m_clsTo;
  AddressList m_clsCC;
  AddressList m_clsBCC;
  size_t m_nXMailer = kNone;
  bool m_bReceivedCut = false;  // a Received line was longer than kMaxReceivedLine
  // Reverse-DNS answers by address, shared by the lines of both passes.
  clsReceivedLine::PtrAnswers m_ptrAnswers;
};
