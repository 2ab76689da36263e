/*
 * Rates one message through checks that are run separately and leave their results as fault flags,
 * reason texts or return values. RawMessageSource comes first, as it fills the parser that the
 * checks read. FindDomainEntryPoint derives the origin address and domain from the Received lines,
 * and FindCountry needs that address. The black, white and ignore lists share CheckList, which
 * lets ListCandidates narrow the expressions before any is searched. Recipient and friend checks
 * compare the parsed addresses with stored accounts and friends, while RunFilter and SenderFault
 * hand over to the word filter and the SMTP probe.
 */
#include "rating/clsRatingEngine.h"

#include <algorithm>
#include <array>
#include <optional>

#include "classifiers/clsCorvian.h"
#include "classifiers/clsCountry.h"
#include "core/App.h"
#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modSettings.h"
#include "dns/clsDNS.h"
#include "dns/clsDNSAnalyzer.h"
#include "dns/modDNSHelpers.h"
#include "parsing/clsMessageParser.h"
#include "parsing/modUTCDate.h"
#include "platform/Database.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "rating/clsEmailAddressValidation.h"
#include "rating/clsRecipientValidation.h"
#include "rating/modRatingHelper.h"

namespace {

// Splits a comma-separated column into trimmed entries; an empty column gives none.
std::vector<std::string> TrimmedFields(const std::string& column) {
  std::vector<std::string> out;
  // Split would return one empty entry here. Blank entries between commas are kept as empty
  // strings, which callers have to expect: "a, ,b" gives "a", "" and "b".
  if (column.empty()) return out;
  for (const auto& field : text::Split(column, ",")) out.push_back(text::Trim(field));
  return out;
}

}  // namespace

clsRatingEngine::clsRatingEngine() {
  m_clsMessageParser = std::make_unique<clsMessageParser>();
  modAssert::Assert(m_clsMessageParser != nullptr, "Error creating message parser.");
  m_clsCountry = std::make_unique<clsCountry>();
  modAssert::Assert(m_clsCountry != nullptr, "Error creating country class.");
  m_dnsBudget = std::make_shared<clsDNS::Budget>(modGeneralSettings::Current()->Seconds(modGeneralSettings::kDNSBudget));
}

clsRatingEngine::~clsRatingEngine() = default;

const std::string& clsRatingEngine::MessageSubject() const { return m_clsMessageParser->EnvelopeSubject(); }

void clsRatingEngine::RawMessageSource(std::string_view raw) {
  m_clsMessageParser->RawMessageSource(raw, false);
  m_clsMessageParser->ParseReceivedLines();
  m_clsMessageParser->ParseEnvelope();
  m_clsMessageParser->ParseEmailAddresses();
  // Names are appended to those already held, so an engine takes one message.
  for (const auto& attachment : m_clsMessageParser->Attachments()) m_strAttachments.push_back(attachment.name);
}

// ---------------------------------------------------------------------------------------
// Origin search

bool clsRatingEngine::FindDomainEntryPoint() {
  clsMessageParser& parser = *m_clsMessageParser;
  const int32_t count = parser.ReceivedLineCount();
  if (count == 0) {
    modLog::Log("Line count = 0!");
    return false;
  }
  if (count == 1) {
    m_strOriginDomain = modDNSHelpers::GetDomain(parser.ReceivedLineFromIPsDomain(0));
    // Without a domain name the address itself stands in as the origin domain.
    if (m_strOriginDomain.empty()) m_strOriginDomain = parser.ReceivedLineFromIP(0);
    m_strOriginIPAddress = parser.ReceivedLineFromIP(0);
    modLog::Log("Rule #3 ids " + m_strOriginDomain + ".");
  } else {
    std::string trustedName;
    for (int32_t i = 0; i < count; ++i) {
      if (i == 0) {
        m_strOriginDomain = modDNSHelpers::GetDomain(parser.ReceivedLineFromIPsDomain(0));
        m_strOriginIPAddress = parser.ReceivedLineFromIP(0);
        modLog::Log("Rule #4, accepting " + m_strOriginIPAddress + ".");
        if (m_strOriginDomain.empty()) {
          m_strOriginDomain = parser.ReceivedLineFromIP(0);
          modLog::Log("Rule #5, accepting " + m_strOriginDomain + ".");
          break;
        }
        // trustedName is the name that the "by" host of a following line is measured against.
        trustedName = m_strOriginDomain;
        modLog::Log("Rule #6, accepting " + m_strOriginDomain + ".");
        continue;
      }
      const std::string by = parser.ReceivedLineBy(i);
      // Stops before this line is accepted, so the origin found so far stands.
      if (modDNSHelpers::IsCableModem(by)) {
        modLog::Log("Rule #7, by " + by + ".");
        break;
      }
      clsDNSAnalyzer analyzer;
      // Either tie is enough: the analyzer matches "by" with the host name and address of the line
      // just before, or "by" agrees with the trusted name. The second is asked only when the first
      // fails.
      const bool accepted =
          analyzer.PreviousFromCurrentByMatch(parser.ReceivedLineFromIPsDomain(i - 1), parser.ReceivedLineFromIP(i - 1),
                                              by) ||
          modDNSHelpers::CompareTLDNames(trustedName, by);
      // The origin and trusted name stay as they were, but the next line is still compared with
      // this one, as the analyzer looks at line i - 1.
      if (!accepted) continue;
      m_strOriginDomain = modDNSHelpers::GetDomain(parser.ReceivedLineFromIPsDomain(i));
      m_strOriginIPAddress = parser.ReceivedLineFromIP(i);
      modLog::Log("Rule #8, accepting " + m_strOriginIPAddress + ".");
      if (m_strOriginDomain.empty()) {
        // The address of this line has already been taken as the origin; a From text that claims a
        // foreign domain keeps the walk from going any further.
        if (FromIsObviousExternalRoute(parser.ReceivedLineFrom(i), trustedName)) {
          modLog::Log("Rule #9, accepting " + parser.ReceivedLineFromIP(i) + ".");
          break;
        }
        m_strOriginDomain = parser.ReceivedLineFromIP(i);
        // This line has no domain of its own to trust, so its "by" host becomes the name for the
        // next comparison.
        trustedName = by;
        modLog::Log("Rule #10, accepting " + trustedName + ".");
      } else {
        trustedName = m_strOriginDomain;
        modLog::Log("Rule #11, accepting " + trustedName + ".");
      }
    }
  }
  if (m_strOriginIPAddress.empty()) {
    m_strOriginIPAddress = parser.ReceivedLineFromIP(0);
    m_strOriginDomain = m_strOriginIPAddress;
    modLog::Log("Rule #12, accepting " + m_strOriginDomain + ".");
  }
  return true;
}

bool clsRatingEngine::FromIsObviousExternalRoute(const std::string& fromText, const std::string& trustedName) {
  // Takes the first blank-separated word of the From text that yields a domain and tells whether
  // it differs from the trusted one. For "unknown a.b" the words start at 0 and 8; after the last
  // word pos becomes 12, past the size of 11, which ends the loop.
  std::string claimed;
  for (size_t pos = 0; pos <= fromText.size() && claimed.empty();) {
    const size_t blank = std::min(fromText.find(' ', pos), fromText.size());
    claimed = modDNSHelpers::GetDomain(fromText.substr(pos, blank - pos));
    pos = blank + 1;
  }
  const std::string trusted = modDNSHelpers::GetDomain(trustedName);
  // With a domain missing on either side nothing can be called obvious, so the caller's walk goes
  // on.
  if (claimed.empty() || trusted.empty()) return false;
  return !modDNSHelpers::CompareTLDNames(claimed, trusted);
}

bool clsRatingEngine::VerifyDateChain() {
  // Tests neighbouring lines in pairs and stops at the first pair that fails: three lines give the
  // pairs 1 with 0 and 2 with 1. With no line or a single one there is nothing to contradict, and
  // the result is true.
  const int32_t count = m_clsMessageParser->ReceivedLineCount();
  for (int32_t i = 1; i < count; ++i) {
    if (!modUTCDate::IsInFuture(m_clsMessageParser->ReceivedLineDateUTC(i),
                                m_clsMessageParser->ReceivedLineDateUTC(i - 1))) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Country checks

void clsRatingEngine::FindCountry() {
  // The origin has to be known before this call. A failed lookup leaves the country fields and the
  // fault as they were and records only the error text and number.
  m_clsCountry->LookupCountry(OriginIPAddress());
  if (m_clsCountry->ErrorAsNumber() == 0) {
    m_strCountryCode = m_clsCountry->GetCountryCode();
    m_strCountry = m_clsCountry->GetCountry();
    if (m_clsCountry->IsCountryFault(m_strCountryCode)) m_bCountryFault = true;
  } else {
    m_strStatusAsString = m_clsCountry->ErrorAsString();
    m_nStatus = m_clsCountry->ErrorAsNumber();
  }
}

bool clsRatingEngine::CountryFaultOnContent() {
  // The country is asked first: the character sets are read only where it is excluded.
  const clsMessageParser& message = *m_clsMessageParser;
  if (m_clsCountry->IsCountryFault("CN") && modRatingHelper::IsChinese(message)) return true;
  if (m_clsCountry->IsCountryFault("RU") && modRatingHelper::IsCyrillic(message)) return true;
  if (m_clsCountry->IsCountryFault("JP") && modRatingHelper::IsJapanese(message)) return true;
  // Korean text does not tell the two countries apart, so excluding either one is enough.
  if ((m_clsCountry->IsCountryFault("KP") || m_clsCountry->IsCountryFault("KR")) && modRatingHelper::IsKorean(message)) {
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// List checks

namespace {

struct ListPart {
  const char* label;
  bool whiteAndIgnore;  // also searched by the whitelist and the ignore list
};
// The position in this table is the part number used everywhere below: the case in PartText, the
// index into the texts and the bit in Candidate. Reordering it means changing PartText and the
// subject's number 6 in CheckList as well. The labels show up in the reason texts.
constexpr std::array<ListPart, 10> kListParts = {{{"From", true},
                                                  {"ReplyTo", true},
                                                  {"ReturnPath", true},
                                                  {"Sender", true},
                                                  {"To", false},
                                                  {"CC", false},
                                                  {"Subject", true},
                                                  {"PlnTxt", true},
                                                  {"HTML", true},
                                                  {"RTF", true}}};

// Part 6, the subject, is not served here and would give the empty text; CheckList takes it from
// EnvelopeSubject.
const std::string& PartText(const clsMessageParser& parser, size_t part) {
  switch (part) {
    case 0: return parser.From();
    case 1: return parser.ReplyTo();
    case 2: return parser.ReturnPath();
    case 3: return parser.Sender();
    case 4: return parser.Too();
    case 5: return parser.CC();
    case 7: return parser.BodyPlainText();
    case 8: return parser.BodyHTML();
    case 9: return parser.BodyEnriched();
    default: break;
  }
  // Static because a reference to it is returned.
  static const std::string empty;
  return empty;
}

}  // namespace

void clsRatingEngine::CheckBlacklist() { CheckList(List::kBlack); }
void clsRatingEngine::CheckWhitelist() { CheckList(List::kWhite); }
void clsRatingEngine::CheckIgnorelist() { CheckList(List::kIgnore); }

namespace {

struct Candidate {
  // The expression's position in the list, which also indexes its compiled form.
  uint32_t id;
  uint32_t parts;  // bit per part of kListParts
  uint32_t held;   // the parts whose pass holds it exactly: it matches them
};

// The expressions of a list worth trying on this message, in list order, each with the parts
// that one pass over each part named it in, and those of them where the pass holds it exactly
// (its match there is the verdict). An expression no pass takes is tried on every part;
// the first one that compiles (for the mass-mailer verdict, which follows it) is visited whatever
// the passes found. One that does not compile is never a candidate: it is left out alone, as if
// the list did not hold it. False when the rating's time was spent during a pass.

bool ListCandidates(const modSettings::ExpressionList& list, const std::array<const std::string*, 10>& texts,
                    bool allParts, std::vector<Candidate>& out) {
  out.clear();
  if (list.expressions.empty() || !list.set) return true;
  // Ten parts give the bits 0 to 9, that is 1023.
  constexpr uint32_t kEvery = (1u << kListParts.size()) - 1;
  std::vector<uint32_t> found, held;
  for (size_t part = 0; part < kListParts.size(); ++part) {
    // Recipients say nothing about the sender, so To and CC are passed over unless the caller asks
    // for all parts.
    if (!allParts && !kListParts[part].whiteAndIgnore) continue;
    found.clear();
    held.clear();
    if (!list.set->Candidates(*texts[part], found, &held)) return false;
    // The same expression may be entered several times, once per part and again when held; the
    // merge below joins the entries.
    for (uint32_t id : found) out.push_back({id, 1u << part, 0});
    for (uint32_t id : held) out.push_back({id, 1u << part, 1u << part});
  }
  for (uint32_t id : list.set->Unsearched()) out.push_back({id, kEvery, 0});
  for (size_t id = 0; id < list.compiled.size(); ++id) {
    if (!list.compiled[id].Compiles()) continue;
    // No part bit is set, so this entry alone causes no search; it only makes CheckList's loop run
    // at least once.
    out.push_back({static_cast<uint32_t>(id), 0, 0});
    break;
  }
  // Brings entries of one expression side by side for the merge and restores list order, on which
  // the reported reason depends.
  std::sort(out.begin(), out.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  size_t kept = 0;
  // Merges in place: `kept` never passes the entry being read, so no unread entry is overwritten.
  // An expression found in part 0 and held in part 6 arrives as parts 1 and 64 and leaves as parts
  // 65, held 64.
  for (const Candidate& c : out) {
    if (c.id >= list.compiled.size() || !list.compiled[c.id].Compiles()) continue;
    if (kept > 0 && out[kept - 1].id == c.id) {
      out[kept - 1].parts |= c.parts;
      out[kept - 1].held |= c.held;
    } else {
      out[kept++] = c;
    }
  }
  out.resize(kept);
  return true;
}
}  // namespace

void clsRatingEngine::CheckList(List list) {
  const bool black = list == List::kBlack;
  // The references bind to the members of the list asked for, so one body serves all three checks.
  bool& fault = black ? m_bBlacklistFault : list == List::kWhite ? m_bWhitelistFault : m_bIgnorelistFault;
  std::string& reason =
      black ? m_strBlacklistReason : list == List::kWhite ? m_strWhitelistReason : m_strIgnorelistReason;
  const char* family = black ? "Blacklisted (" : list == List::kWhite ? "Whitelisted (" : "Ignorelisted (";
  const std::string step = black ? "CheckBlacklist()" : list == List::kWhite ? "CheckWhitelist()" : "CheckIgnorelist()";
  const std::string failure = step + ", exception";
  // Cleared before anything can fail, so a repeated check does not show an earlier verdict.
  fault = false;
  reason.clear();
  // A search that a limit stopped and nothing else could decide: unless another expression
  // matches, what the check found is not known, and the check is not decided. (A later match
  // decides the verdict, though the expression it names may not be the first that matches.)
  bool undecided = false;
  auto notDecided = [&] {
    if (fault || !undecided) return;
    modLog::Log(step + ": a search reached its limit, not decided");
    platform::Regex::Deadline::Refuse();
  };
  try {
    // Lists set on the engine go before the current ones. Everything below reads this one
    // snapshot, because candidate ids are valid only for the list they were drawn from.
    const auto lists = m_lists ? m_lists : modSettings::CurrentLists();
    // The lists' expressions, compiled once when their rows changed: no lock per message.
    const modSettings::ExpressionList& expressions = black                  ? lists->black
                                                     : list == List::kWhite ? lists->white
                                                                            : lists->ignore;
    // Pointers into the parser's own texts, not copies, so the parser must not be changed while
    // the check runs.
    std::array<const std::string*, kListParts.size()> texts{};
    for (size_t part = 0; part < kListParts.size(); ++part)
      texts[part] = part == 6 ? &m_clsMessageParser->EnvelopeSubject() : &PartText(*m_clsMessageParser, part);
    // One pass over each part names the expressions that may match it; only those are searched,
    // in list order, so the reason is the first expression of the list that matches.
    std::vector<Candidate> candidates;
    if (!ListCandidates(expressions, texts, black, candidates)) return;
    const bool markMassMailers = black && modGeneralSettings::Current()->On(modGeneralSettings::kMarkTheBatAsSpam);
    for (const Candidate& candidate : candidates) {
      const auto& regex = expressions.compiled[candidate.id];
      for (size_t part = 0; part < kListParts.size(); ++part) {
        // Only the From part is tried once a mass-mailer verdict stands.
        if (part > 0 && !reason.empty()) break;
        if (!black && !kListParts[part].whiteAndIgnore) continue;
        // The pass has already ruled this expression out for the part.
        if ((candidate.parts & (1u << part)) == 0) continue;
        std::string whole;
        // Where the pass holds it exactly it matches: only the text of its match is looked for,
        // at a cost that grows with the text alone.
        const auto found = (candidate.held & (1u << part)) != 0 ? regex.ExactText().Find(*texts[part], whole)
                                                                : regex->Find(*texts[part], whole);
        if (found == platform::Regex::Found::kNotDecided) undecided = true;
        if (found == platform::Regex::Found::kMatch) {
          fault = true;
          // A subject match on "cheap pills" reads: Blacklisted (Subject)-'cheap pills'.
          reason = std::string(family) + kListParts[part].label + ")-'" + whole + "'";
          return;
        }
      }
      // Comes after the first candidate's own search, so a match of that expression goes before
      // the mass-mailer verdict. Once the verdict stands, later candidates are tried on From
      // alone, and a match there replaces the reason.
      if (black && reason.empty()) {
        if (markMassMailers && IsMassMailer()) {
          fault = true;
          reason = "Blacklisted (Mass Mailer)-'" + m_clsMessageParser->XMailer() + "'";
        }
      }
    }
    notDecided();
  } catch (...) {
    modLog::Log(failure);
    // A search that hit its limit before the exception still leaves the check undecided.
    notDecided();
  }
}

bool clsRatingEngine::IsMassMailer() {
  // Looks for the names anywhere in the header and ignores letter case, so a version number after
  // the name does no harm.
  const std::string& mailer = m_clsMessageParser->XMailer();
  for (const char* name : {"The Bat!", "Mediacomm Communicator", "Foxmail"}) {
    if (text::Contains(mailer, name)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Friend and picture checks

void clsRatingEngine::CheckFriend() {
  m_bFriendFault = false;
  m_strFriendReason.clear();
  const std::string fromAddress = modDNSHelpers::OnlyEmailAddress(m_clsMessageParser->FromAddress());
  // Records the first candidate that is a friend and returns true, which ends the check; the order
  // of the calls below therefore decides which address the reason names.
  auto tryCandidate = [this](const std::string& candidate) {
    // An empty candidate is no sender at all, whatever the friends hold.
    if (candidate.empty() || !App::IsFriend(candidate)) return false;
    m_bFriendFault = true;
    m_strFriendReason = candidate + " is a friend";
    return true;
  };
  if (tryCandidate(fromAddress)) return;
  if (tryCandidate(modDNSHelpers::OnlyEmailAddress(m_clsMessageParser->ReturnPath()))) return;
  if (tryCandidate(modDNSHelpers::OnlyEmailAddress(m_clsMessageParser->ReplyTo()))) return;
  if (tryCandidate(modDNSHelpers::OnlyEmailAddress(m_clsMessageParser->Sender()))) return;
  // The bare domain comes last, so a friend entry for a full address is reported before one for
  // the whole domain.
  tryCandidate(modDNSHelpers::GetDomain(fromAddress));
}

bool clsRatingEngine::AttachmentsArePictures() {
  for (size_t i = 0; i < m_strAttachments.size(); ++i) {
    for (const char* mark : {".jpg", ".gif", ".png", ".zip", ".pif"}) {
      // The mark counts anywhere in the name, not only at its end: "photo.jpg.exe" is a hit. The
      // reason counts attachments from 1.
      if (text::Contains(m_strAttachments[i], mark)) {
        m_strPicturesReason = "Attachment (" + std::to_string(i + 1) + ") is a picture, zip, or pif.";
        return true;
      }
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Recipient check

void clsRatingEngine::CheckRecipient() {
  m_bRecipientFault = false;
  const auto stored = modSettings::CurrentAccounts();
  // With no accounts there is nothing to compare with, so the check ends without a fault.
  if (!stored || stored->empty()) {
    m_strRecipientReason = "No account information.";
    modLog::Log(m_strRecipientReason);
    return;
  }
  std::vector<clsRecipientValidation> accounts;
  for (const auto& row : *stored) {
    clsRecipientValidation account;
    account.m_strEmailAddressPrimary = row.emailAddress;
    account.m_strEmailAddressesPossible = TrimmedFields(row.emailDesignates);
    account.m_strProperNamesPossible = TrimmedFields(row.properNames);
    accounts.push_back(std::move(account));
  }

  // Both flags gather over all To and CC pairs. One matching address is enough to set the first,
  // while a single wrong proper name clears the second for good.
  bool addressMatched = false;
  bool namesMatch = true;
  // Looks for the first account that holds the pair's address, as its primary address or among its
  // designates, then judges the proper name by that account alone and returns.
  auto testPair = [&](const clsEmailAddressPair& pair) {
    std::string working = pair.m_strEmailAddress;
    for (const auto& account : accounts) {
      // An empty recipient address matches no account, not even one with an empty entry.
      bool matched = !working.empty() && text::Equal(working, account.m_strEmailAddressPrimary);
      if (matched) {
        m_strRecipientReason = "Email address match on " + working + ".";
        modLog::Log(m_strRecipientReason);
      }
      working = modDNSHelpers::OnlyEmailAddress(working);
      if (!matched && !working.empty() &&
          modHelpers::IsCopyInStringArray_Brisko(account.m_strEmailAddressesPossible, working)) {
        matched = true;
        m_strRecipientReason = "Email address match on designate list " + working + ".";
      }
      if (!matched) continue;
      addressMatched = true;
      std::vector<std::string> names;
      // Empty entries have to go because Contains finds an empty text in any name, so one of them
      // would make every proper name match.
      for (const auto& name : account.m_strProperNamesPossible) {
        if (!name.empty()) names.push_back(name);  // an empty entry is no name
      }
      // Where the recipient or the account gives no name, the address match stands by itself.
      if (pair.m_strProperName.empty() || names.empty()) return;
      bool found = false;
      for (const auto& name : names) {
        // Part of the name is enough: the entry "sales" matches "Sales Team". The loop goes on
        // after a hit so that the reason lists every matching entry.
        if (text::Contains(pair.m_strProperName, name)) {
          found = true;
          m_strRecipientReason += ", proper name " + pair.m_strProperName + " matches on " + name;
          modLog::Log(m_strRecipientReason);
        }
      }
      if (!found) {
        namesMatch = false;
        m_strRecipientReason += ", proper name " + pair.m_strProperName + " does not match.";
        modLog::Log(m_strRecipientReason);
      }
      return;
    }
  };
  for (const auto& pair : m_clsMessageParser->AP_To()) testPair(pair);
  for (const auto& pair : m_clsMessageParser->AP_CC()) testPair(pair);
  // Otherwise the reason is the one written for the last pair that matched, as each address match
  // starts the text anew.
  if (!addressMatched) m_strRecipientReason = "you are not a recipient";
  if (!addressMatched || !namesMatch) m_bRecipientFault = true;
}

// ---------------------------------------------------------------------------------------
// Word statistics and the sender probe

double clsRatingEngine::RunFilter() {
  // Stays 0 when the filter throws before it has a rating, so a failing filter adds nothing and
  // the rating goes on.
  double rating = 0;
  try {
    modLog::Log("Creating Corvian Filter");
    clsCorvian filter;
    modLog::Log("Corvian Filter is rating");
    rating = filter.Rate(*m_clsMessageParser);  // the message parsed once, for every check
    m_strCorvianRating = filter.RatingResult();
    modLog::Log("Corvian Filter rating complete");
  } catch (...) {
    modLog::Log("Rating Engine Exception");
  }
  return rating;
}

bool clsRatingEngine::SenderFault() {
  clsEmailAddressValidation probe;
  // True means only that no exchanger confirmed the address: an empty return path, a failed MX
  // lookup and a server that does not answer give the same result as a refusal. The call blocks
  // while the probe talks to the servers.
  return !probe.Validate(m_clsMessageParser->ReturnPath());
}
