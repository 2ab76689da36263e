#pragma once
// The rating state of one message: the parsed message, its origin and the origin's
// country, and for every check a fault flag and a reason text. One engine per message,
// used by one thread.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class clsMessageParser;
class clsCountry;
namespace platform {
class Database;
}
namespace modSettings {
struct Lists;
}

class clsRatingEngine {
 public:
  clsRatingEngine();
  ~clsRatingEngine();
  clsRatingEngine(const clsRatingEngine&) = delete;
  clsRatingEngine& operator=(const clsRatingEngine&) = delete;

  // Parses the raw message (Received lines, envelope, addresses, attachments). The text is
  // read where the caller holds it, not copied: it must stay while the engine rates.
  void RawMessageSource(std::string_view raw);

  // Origin search over the Received chain.
  bool FindDomainEntryPoint();
  bool FromIsObviousExternalRoute(const std::string& fromText, const std::string& trustedName);
  bool VerifyDateChain();
  const std::string& OriginIPAddress() const { return m_strOriginIPAddress; }
  std::string OriginDomain() const { return m_strOriginDomain.empty() ? "non-existent" : m_strOriginDomain; }

  // Country of the origin, and the character sets of excluded countries.
  void FindCountry();
  bool CountryFaultOnContent();
  const std::string& OriginCountryCode() const { return m_strCountryCode; }
  const std::string& CountryCode() const { return m_strCountryCode; }
  const std::string& Country() const { return m_strCountry; }
  bool CountryFault() const { return m_bCountryFault; }
  const std::string& StatusAsString() const { return m_strStatusAsString; }
  int32_t Status() const { return m_nStatus; }

  // The user's lists of expressions: the current ones at each check, or those given.
  void UseLists(std::shared_ptr<const modSettings::Lists> lists) { m_lists = std::move(lists); }
  void CheckBlacklist();
  void CheckWhitelist();
  void CheckIgnorelist();
  bool IsMassMailer();
  bool BlacklistFault() const { return m_bBlacklistFault; }
  bool WhitelistFault() const { return m_bWhitelistFault; }
  bool IgnorelistFault() const { return m_bIgnorelistFault; }
  const std::string& BlacklistReason() const { return m_strBlacklistReason; }
  const std::string& WhitelistReason() const { return m_strWhitelistReason; }
  const std::string& IgnorelistReason() const { return m_strIgnorelistReason; }

  // Friends and attachments.
  void CheckFriend();
  bool FriendFault() const { return m_bFriendFault; }
  const std::string& FriendReason() const { return m_strFriendReason; }
  bool AttachmentsArePictures();
  const std::string& PicturesReason() const { return m_strPicturesReason; }
  const std::vector<std::string>& Attachments() const { return m_strAttachments; }

  // The user's own addresses among the recipients.
  void CheckRecipient();
  bool RecipientFault() const { return m_bRecipientFault; }
  const std::string& RecipientReason() const { return m_strRecipientReason; }

  // The word-statistics filter: a spam probability; 0 when the filter could not rate.
  double RunFilter();
  const std::string& CorvianRating() const { return m_strCorvianRating; }

  // Whether the Return-Path address cannot be confirmed by its mail exchangers.
  bool SenderFault();

  const std::string& MessageSubject() const;

 private:
  enum class List { kBlack, kWhite, kIgnore };
  void CheckList(List list);

  std::unique_ptr<clsMessageParser> m_clsMessageParser;
  std::shared_ptr<const modSettings::Lists> m_lists;
  std::string m_strOriginDomain;
  std::string m_strOriginIPAddress;
  std::string m_strCountryCode;
  bool m_bCountryFault = false;
  std::string m_strStatusAsString;
  int32_t m_nStatus = 0;
  std::unique_ptr<clsCountry> m_clsCountry;
  std::vector<std::string> m_strAttachments;
  std::string m_strCountry;
  bool m_bBlacklistFault = false;
  bool m_bWhitelistFault = false;
  bool m_bIgnorelistFault = false;
  std::string m_strBlacklistReason;
  std::string m_strWhitelistReason;
  std::string m_strIgnorelistReason;
  bool m_bFriendFault = false;
  std::string m_strFriendReason;
  bool m_bRecipientFault = false;
  std::string m_strRecipientReason;
  std::string m_strPicturesReason;
  std::string m_strCorvianRating;
  // The DNS time of this rating (clsDNS::Budget), for the lookups of the engine's thread.
  std::shared_ptr<void> m_dnsBudget;
};
