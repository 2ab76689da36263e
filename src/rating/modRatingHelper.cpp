#include "rating/modRatingHelper.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "classifiers/clsCountry.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "classifiers/modWordTables.h"
#include "core/modDatabase.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "core/modSettings.h"
#include "core/modLog.h"
#include "platform/MailMessage.h"
#include "platform/Memory.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "platform/Ticks.h"
#include "rating/clsRatingEngine.h"
#include "rating/modRatingLines.h"

namespace modRatingHelper {

namespace {

constexpr size_t kLineWidth = 58;
constexpr size_t kLoggedSubject = 1000;

std::atomic<int64_t> g_budgetMs{5000};

}  // namespace

void LoadReferenceFiles() {
  platform::MailMessage("Subject: x\r\n\r\nx\r\n");
  clsSpellChecker::Shared();
  clsObfuscationChecker::Shared();
  modSettings::CurrentCountries();
  // Checks and opens the GeoIP file (each thread keeps a connection of its own).
  clsCountry().LookupCountry("127.0.0.1");
}

void LoadReferenceData() {
  LoadReferenceFiles();  // each of them is loaded once: a second time costs nothing
  // Read once here, and not again by the first rating after a commit to brisko.data.
  modWordTables::KeepCountingChanges();
  modWordTables::Current();
  modSettings::CurrentAccounts();
  // Read now, so that a folder moved away before the first rating leaves it as read.
  modSettings::CurrentBriskoSettings();
  // Compiling a long list would hold the start-up, on the window's thread: a rating that comes
  // before they are made waits for them.
  modFilterLists::MakeRatingListsAhead();
}

void SetRatingBudget(std::chrono::milliseconds budget) { g_budgetMs = budget.count(); }
std::chrono::milliseconds RatingBudget() { return std::chrono::milliseconds(g_budgetMs.load()); }

std::string FormatHeaderFixedLength(const std::string& line) {
  std::string out = line.substr(0, std::min(line.size(), kLineWidth));
  for (char& c : out) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) c = ' ';
    else if (b >= 0x80) c = '?';
  }
  out.resize(kLineWidth, ' ');
  out += "\r\n";
  return out;
}

bool MarkedAsSpam(std::string_view text) { return text::Contains(text, "X-BRISKO-RATING: SPAM"); }
bool MarkedAsHam(std::string_view text) { return text::Contains(text, "X-BRISKO-RATING: HAM"); }
bool HasBody(std::string_view raw) {
  const size_t mark = raw.find("\r\n\r\n");
  if (mark == std::string::npos) return false;
  // Anything but blanks and line ends after the mark; the body is not copied to see it.
  return raw.find_first_not_of(" \t\r\n", mark + 1) != std::string::npos;
}

// ---------------------------------------------------------------------------------------
// Character sets

namespace {

// The subject's encoded-word start, "=" dropped, against the markers.
bool SubjectStartsWith(const platform::MailMessage& message, std::initializer_list<const char*> markers) {
  std::string subject = message.Subject();
  if (!subject.empty() && subject[0] == '=') subject.erase(0, 1);
  for (const char* marker : markers) {
    if (text::StartsWith(subject, marker)) return true;
  }
  return false;
}

// The first Content-Type of the header no longer than a structural field (a longer one counts as
// not there); the structure itself is read from the last.
std::string ContentType(const platform::MailMessage& message) {
  return std::string(message.StructuralHeader("Content-Type"));
}

std::string ContentTypeWithDashes(const platform::MailMessage& message) {
  return text::ReplaceAll(ContentType(message), "_", "-");
}

bool ContainsAny(const std::string& value, std::initializer_list<const char*> needles) {
  for (const char* needle : needles) {
    if (text::Contains(value, needle)) return true;
  }
  return false;
}

bool EqualsAny(const std::string& value, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (text::Equal(value, name)) return true;
  }
  return false;
}

}  // namespace

bool IsChinese(const platform::MailMessage& message) {
  if (SubjectStartsWith(message, {"?GB2312?", "?big5?"})) return true;
  return ContainsAny(ContentType(message),
                     {"charset=GB2312", "charset=\"GB2312\"", "charset=big5", "charset=\"big5\""});
}

bool IsCyrillic(const platform::MailMessage& message) {
  if (SubjectStartsWith(message, {"?Windows-1251?", "?koi8-r?", "?ISO-8859-5?"})) return true;
  return EqualsAny(HeaderSubfield(ContentTypeWithDashes(message), "charset"), {"Windows-1251", "koi8-r", "ISO-8859-5"});
}

bool IsJapanese(const platform::MailMessage& message) {
  if (text::StartsWith(message.Subject(), "=?iso-2022-jp?")) return true;
  return ContainsAny(ContentTypeWithDashes(message), {"charset=ISO-2022-JP", "charset=\"ISO-2022-JP\"",
                                                      "charset=shift-JIS", "charset=\"shift-JIS\""});
}

bool IsKorean(const platform::MailMessage& message) {
  if (SubjectStartsWith(message, {"?euc-kr?", "?ISO-2022-kr?"})) return true;
  return EqualsAny(HeaderSubfield(ContentTypeWithDashes(message), "charset"), {"euc-kr", "ISO-2022-kr"});
}

std::string HeaderSubfield(const std::string& headerValue, const std::string& name) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::shared_ptr<const platform::Regex>> searchPatterns;
  std::shared_ptr<const platform::Regex> regex;
  {
    std::lock_guard lock(mutex);
    auto& slot = searchPatterns[name];
    if (!slot) slot = std::make_shared<platform::Regex>(name + "= ?(\"([^\"]+)\"|([^ ;]+))");
    regex = slot;
  }
  auto match = regex->Search(headerValue);
  if (!match) return "";
  const std::string& quoted = match->SubExpressionString(2);
  return quoted.empty() ? match->SubExpressionString(3) : quoted;
}

// ---------------------------------------------------------------------------------------
// The pipeline

namespace {

// Logs a step's name and the seconds since `start`.
void LogTime(const std::string& step, int64_t start) {
  modLog::Log(step + std::to_string(static_cast<double>(platform::Ticks() - start) / 60.0) + " seconds");
}

struct Verdict {
  bool ham = false;
  bool ignore = false;
  bool spam = false;
  std::string reason;
  bool Decided() const { return ham || ignore || spam; }
};

// Without the closing "." line of a message as a server delivers it, when it has one.
std::string_view WithoutClosingDot(std::string_view message) {
  if (message == ".\r\n" || message.ends_with("\r\n.\r\n")) message.remove_suffix(3);
  return message;
}

// The copies of a ham that the rating command and the settings window's test keep, by the
// relays' rule, with the switches of one save.
void KeepHamCopies(std::string_view message, std::string_view rating) {
  modRatingLines::KeepCopies(message, rating,
                             modRatingLines::CollectSwitches::Of(*modGeneralSettings::Current()));
}

// False, with a log line, when a search of the step was refused because the rating's time is
// spent: the step then counts as not decided.
bool InTime(const char* step) {
  if (!platform::Regex::Deadline::TakeRefused()) return true;
  modLog::Log(std::string(step) + " ran out of time, not decided");
  return false;
}

// What one check found: a verdict and its reason, or nothing (`text` is then the line that
// says so, "" for none). Undecided: the check could not say within the rating's time.
struct Finding {
  enum Kind { kNothing, kHam, kIgnore, kSpam, kUndecided } kind = kNothing;
  std::string text;
};

const char* const kNotDecided = "Not decided in time";

// What the checks share: the message as parsed and searched, and what they noted of it.
struct Rating {
  clsRatingEngine& engine;
  std::string_view raw;
  bool forgedHam = false;  // a HAM line of the message's own, which no copy keeps
};

// One check of the rating, in the order they run: whether it runs after what the ones before
// found, and what it finds. A list check names its search, fault and reason in the engine,
// what a match decides and the line when none matches.
struct Check {
  const char* step;  // "CheckWhitelist()": its name in the log's time lines
  bool (*due)(const Verdict&);
  Finding (*find)(Rating&, const Check&);
  void (clsRatingEngine::*search)() = nullptr;
  bool (clsRatingEngine::*fault)() const = nullptr;
  const std::string& (clsRatingEngine::*reason)() const = nullptr;
  Finding::Kind decides = Finding::kNothing;
  const char* none = "";
  const char* closing = nullptr;  // logged after what it found
};

Finding ListCheck(Rating& r, const Check& c) {
  (r.engine.*c.search)();
  if (!InTime(c.step)) return {Finding::kUndecided, kNotDecided};
  if ((r.engine.*c.fault)()) return {c.decides, (r.engine.*c.reason)()};
  return {Finding::kNothing, c.none};
}

Finding Country(Rating& r, const Check& c) {
  r.engine.FindCountry();
  if (!InTime(c.step)) return {Finding::kUndecided, kNotDecided};
  const std::string where = r.engine.CountryCode() + ", " + r.engine.Country();
  if (r.engine.CountryFault()) return {Finding::kSpam, "Country fault " + where};
  if (r.engine.CountryFaultOnContent()) return {Finding::kSpam, "Country fault (content) " + where};
  return {Finding::kNothing, "Country clears " + where};
}

Finding Pictures(Rating& r, const Check&) {
  if (!r.engine.AttachmentsArePictures()) return {Finding::kNothing, "Pictures - none"};
  modLog::Log(r.engine.PicturesReason());
  return {Finding::kSpam, "Pictures - not from friend"};
}

Finding Recipient(Rating& r, const Check& c) {
  r.engine.CheckRecipient();
  if (!InTime(c.step)) return {Finding::kUndecided, kNotDecided};
  if (r.engine.RecipientFault()) return {Finding::kSpam, "Recipient - fail, " + r.engine.RecipientReason()};
  return {Finding::kNothing, "Recipient - pass, " + r.engine.RecipientReason()};
}

Finding Corvian(Rating& r, const Check&) {
  modLog::Log("Corvian Filter engaging");
  const double threshold = modDatabase::RatingThreshold().value_or(1.0);  // read before: Unread()
  const double rating = r.engine.RunFilter();
  modLog::Log("Corvian (" + std::to_string(rating) + ")");
  if (MarkedAsHam(r.raw)) r.forgedHam = true;
  if (!InTime("Corvian Filter")) return {Finding::kUndecided, kNotDecided};
  return {rating > threshold ? Finding::kSpam : Finding::kHam, r.engine.CorvianRating()};
}

bool Always(const Verdict&) { return true; }
bool NotHam(const Verdict& v) { return !v.ham; }
bool NeitherHamNorIgnored(const Verdict& v) { return !v.ham && !v.ignore; }
bool Undecided(const Verdict& v) { return !v.Decided(); }
bool PicturesDue(const Verdict& v) {
  return !v.Decided() && modGeneralSettings::Current()->On(modGeneralSettings::kEmailWithImagesMustBeFriend);
}

using E = clsRatingEngine;
const Check kChecks[] = {
    {.step = "CountryFault()", .due = Always, .find = Country},
    {.step = "CheckFriend()", .due = Always, .find = ListCheck, .search = &E::CheckFriend, .fault = &E::FriendFault,
     .reason = &E::FriendReason, .decides = Finding::kHam, .none = "Friend - not a friend"},
    {.step = "CheckWhitelist()", .due = NotHam, .find = ListCheck, .search = &E::CheckWhitelist,
     .fault = &E::WhitelistFault, .reason = &E::WhitelistReason, .decides = Finding::kHam, .none = "Whitelist - none"},
    {.step = "CheckIgnorelist()", .due = NotHam, .find = ListCheck, .search = &E::CheckIgnorelist,
     .fault = &E::IgnorelistFault, .reason = &E::IgnorelistReason, .decides = Finding::kIgnore,
     .none = "Ignorelist - none"},
    {.step = "CheckBlacklist()", .due = NeitherHamNorIgnored, .find = ListCheck, .search = &E::CheckBlacklist,
     .fault = &E::BlacklistFault, .reason = &E::BlacklistReason, .decides = Finding::kSpam, .none = "Blacklist - none"},
    {.step = "EmailWithImagesMustBeFromFriend()", .due = PicturesDue, .find = Pictures},
    {.step = "CheckRecipient()", .due = Undecided, .find = Recipient},
    {.step = "Examine Text", .due = Undecided, .find = Corvian, .closing = "Corvian Filter complete"},
};

// What the checks read from the data files, each as last read: a file that cannot be read now
// (moved away, damaged) leaves the value read before. One that was never read (its file could
// not be read since the start) is named: the rating says that it failed rather than decide by
// a value it does not have. (The countries are a delivered file's, read as before without it.)
std::string Unread() {
  if (!modSettings::CurrentAccounts()) return "the accounts (preferences.data)";
  if (!modSettings::CurrentBriskoSettings()) return "the rating threshold (brisko.data)";
  const auto tables = modWordTables::Current();
  if (tables->goodFailed || tables->badFailed || tables->statsFailed) return "the word tables (brisko.data)";
  return "";
}

// A finding taken into the verdict: a friend or a white-listed sender clears what the
// country found. A check that could not say leaves the verdict not decided: whatever a check
// before it found, it could have changed (a check after a friend's or the whitelist's HAM is
// not due), and a check after it must not decide in its place.
void Take(Verdict& verdict, const Finding& found) {
  switch (found.kind) {
    case Finding::kNothing:
      if (!found.text.empty()) modLog::Log(found.text);
      return;
    case Finding::kHam:
      verdict.ham = true;
      verdict.spam = false;
      break;
    case Finding::kIgnore:
      verdict.ignore = true;
      verdict.spam = false;
      break;
    case Finding::kSpam:
      verdict.spam = true;
      break;
    case Finding::kUndecided:
      verdict = Verdict{};
      break;
  }
  verdict.reason = found.text;
  modLog::Log(verdict.reason);
}

// Every check that is due after the ones before, in order, each timed in the log, until one
// could not say.
void RunChecks(Rating& rating, Verdict& verdict) {
  for (const Check& check : kChecks) {
    if (!check.due(verdict)) continue;
    const int64_t start = platform::Ticks();
    const Finding found = check.find(rating, check);
    Take(verdict, found);
    if (check.closing != nullptr) modLog::Log(check.closing);
    LogTime(std::string(check.step) + " - ", start);
    if (found.kind == Finding::kUndecided) return;
  }
}

std::string Rate(std::string_view raw, bool verbose) {
  Verdict verdict;

  // Every check searches within the rating's time; a check left undone when it is spent
  // leaves the verdict not decided, so that no message can hold a mail client past the bound
  // and no bound chooses a verdict.
  std::optional<platform::Regex::Deadline> deadline(std::in_place, std::chrono::steady_clock::now() + RatingBudget());
  platform::Regex::Deadline::TakeRefused();
  clsRatingEngine engine;
  int64_t start = platform::Ticks();
  engine.RawMessageSource(raw);
  // A message not read whole in time is not rated on what was read of it.
  const bool parsed = InTime("Parsing");
  // A log line, not a copy of a subject of any length.
  modLog::Log("Message: " + engine.MessageSubject().substr(0, kLoggedSubject));
  if (engine.FindDomainEntryPoint()) {
    modLog::Log("Origin domain - " + engine.OriginDomain() + ", origin IP - " + engine.OriginIPAddress());
  } else {
    modLog::Log("Error " + std::to_string(engine.Status()) + ", " + engine.StatusAsString());
  }
  LogTime("FindDomainEntryPoint() - ", start);

  Rating rating{engine, raw};
  if (!parsed) {
    verdict.reason = kNotDecided;
  } else if (const std::string unread = Unread(); unread.empty()) {
    RunChecks(rating, verdict);
  } else {
    verdict.reason = "Not rated, " + unread + " cannot be read";
    modLog::Log(verdict.reason);
  }
  const bool forgedHam = rating.forgedHam;
  if (forgedHam) modLog::Log("Possible spammer trick, message already contains HAM tag, removing!");

  deadline.reset();
  start = platform::Ticks();
  modLog::Log(engine.VerifyDateChain() ? "Date chain verifies" : "Date chain fault");
  LogTime("VerifyDateChain() - ", start);

  const char* word = verdict.ham ? "HAM" : verdict.ignore ? "IGNORE" : verdict.spam ? "SPAM" : nullptr;
  const std::string ratingLine = word ? std::string("X-BRISKO-RATING: ") + word : "X-Undefined: Brisko Error!";
  const std::string lines =
      FormatHeaderFixedLength(ratingLine) + FormatHeaderFixedLength("X-BRISKO-REASON: " + verdict.reason);
  if (!verbose) return lines;
  if (!word) return "";
  // The text as a mail client may hand it over, with the server's closing "." line.
  if (verdict.ham) KeepHamCopies(WithoutClosingDot(raw), lines);
  return std::string("Brisko rates this message as ") + text::Lower(word) + ", " + verdict.reason;
}

}  // namespace

std::string RateEmail(std::string_view raw, bool verbose) {
  // A message this large may have taken many times its size while it was rated.
  constexpr size_t kLargeMessage = 64 * 1024;
  std::string rating;
  try {
    rating = Rate(raw, verbose);
  } catch (...) {
    modLog::Log("Rate Email Exception");
  }
  if (raw.size() >= kLargeMessage) platform::GiveBackFreedMemory();
  return rating;
}

}  // namespace modRatingHelper
