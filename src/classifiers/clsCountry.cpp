#include "classifiers/clsCountry.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "core/modDatabase.h"
#include "core/modSettings.h"
#include "platform/FileChanges.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace {
const std::unordered_set<std::string>& FlagCodes() {
  static const std::unordered_set<std::string> codes = {
      "ad", "ae", "af", "ag", "ai", "al", "am", "an", "ao", "aq", "ar", "as", "at", "au", "aw", "ax", "az", "ba", "bb",
      "bd", "be", "bf", "bg", "bh", "bi", "bj", "bm", "bn", "bo", "br", "bs", "bt", "bv", "bw", "by", "bz", "ca",
      "cc", "cd", "cf", "cg", "ch", "ci", "ck", "cl", "cm", "cn", "co", "cr", "cs", "cu", "cv", "cx", "cy", "cz",
      "de", "dj", "dk", "dm", "do", "dz", "ec", "ee", "eg", "eh", "er", "es", "et", "eu", "fi", "fj", "fk", "fm",
      "fo", "fr", "fx", "ga", "gb", "gd", "ge", "gf", "gg", "gh", "gi", "gl", "gm", "gn", "gp", "gq", "gr", "gs",
      "gt", "gu", "gw", "gy", "hk", "hm", "hn", "hr", "ht", "hu", "id", "ie", "il", "im", "in", "io", "iq", "ir",
      "is", "it", "je", "jm", "jo", "jp", "ke", "kg", "kh", "ki", "km", "kn", "kp", "kr", "kw", "ky", "kz", "la",
      "lb", "lc", "li", "lk", "lr", "ls", "lt", "lu", "lv", "ly", "ma", "mc", "md", "me", "mg", "mh", "mk", "ml",
      "mm", "mn", "mo", "mp", "mq", "mr", "ms", "mt", "mu", "mv", "mw", "mx", "my", "mz", "na", "nc", "ne", "nf",
      "ng", "ni", "nl", "no", "np", "nr", "nu", "nz", "om", "pa", "pe", "pf", "pg", "ph", "pk", "pl", "pm", "pn",
      "pr", "ps", "pt", "pw", "py", "qa", "re", "ro", "rs", "ru", "rw", "sa", "sb", "sc", "sd", "se", "sg", "sh",
      "si", "sj", "sk", "sl", "sm", "sn", "so", "sr", "st", "sv", "sy", "sz", "tc", "td", "tf", "tg", "th", "tj",
      "tk", "tl", "tm", "tn", "to", "tp", "tr", "tt", "tv", "tw", "tz", "ua", "ug", "uk", "um", "us", "uy", "uz", "va",
      "vc", "ve", "vg", "vi", "vn", "vu", "wf", "ws", "ye", "yt", "yu", "za", "zm", "zr", "zw"};
  return codes;
}

// Pictures are kept once loaded, by code, a missing one as a null picture: a file is read
// at most once. Only the windows that show flags ask for them.
struct FlagCache {
  std::mutex mutex;
  std::map<std::string, QImage> images;
};
FlagCache& Flags() {
  static FlagCache cache;
  return cache;
}

// Each thread keeps its own connection to geoip.data, opened again when the file changed:
// a lookup waits on no other thread and opens nothing while the file stands.
struct GeoIPConnection {
  std::shared_ptr<const platform::FileWatch> watch;
  uint64_t generation = 0;
  std::unique_ptr<platform::Database> db;
};

std::optional<std::filesystem::path> GeoIPItem() {
  auto folder = platform::ApplicationSupportFolder();
  if (!folder) return std::nullopt;
  return *folder / "Brisko" / "geoip.data";
}

platform::Database* GeoIP() {
  thread_local GeoIPConnection conn;
  const auto item = GeoIPItem();
  if (!item) return nullptr;
  if (conn.db && conn.watch && conn.watch->File() == *item && conn.generation != 0 &&
      conn.watch->Generation() == conn.generation) {
    return conn.db.get();
  }
  if (!conn.watch || conn.watch->File() != *item) conn.watch = std::make_shared<const platform::FileWatch>(*item);
  conn.generation = conn.watch->Generation();
  conn.db = modDatabase::OpenGeoIPDatabase();  // puts the working copy in place when missing
  if (conn.db && conn.generation != 0) {
    // The file is read only here and watched: a connection that takes it as unchanging asks
    // no locks and no journal per lookup, and is replaced when the file changes.
    auto unchanging = std::make_unique<platform::Database>(conn.db->DatabaseFile());
    if (unchanging->ConnectUnchanging()) conn.db = std::move(unchanging);
  }
  return conn.db.get();
}

int64_t Piece(const std::string& piece) {
  double v = std::trunc(text::Val(piece));
  if (!std::isfinite(v)) return 0;
  constexpr double kBound = 1e10;  // far beyond any octet, small enough for the sum
  return static_cast<int64_t>(std::clamp(v, -kBound, kBound));
}
}  // namespace

std::filesystem::path clsCountry::FlagFolder() { return platform::ApplicationFolder() / "flags"; }

QImage clsCountry::ConvertCountryCodeToResource(const std::string& code) const {
  std::string c = text::Trim(text::Lower(code));
  if (FlagCodes().count(c) == 0) return {};
  std::string file = c == "fx" ? "fr" : c;
  FlagCache& cache = Flags();
  std::lock_guard<std::mutex> lock(cache.mutex);
  const std::string key = (FlagFolder() / file).string();
  auto it = cache.images.find(key);
  if (it != cache.images.end()) return it->second;
  QImage image;
  for (const char* ext : {".png", ".gif"}) {
    if (image.load(QString::fromStdString(key + ext))) break;
  }
  cache.images.emplace(key, image);
  return image;
}

QImage clsCountry::GetPicture() const {
  return m_nError == 0 ? ConvertCountryCodeToResource(m_strCountryCode) : QImage();
}

std::string clsCountry::IPAsString(const std::string& address) const {
  std::vector<std::string> pieces = text::Split(address, ".");
  if (pieces.size() < 4) return {};
  int64_t n = Piece(pieces[0]) * 16777216 + Piece(pieces[1]) * 65536 + Piece(pieces[2]) * 256 + Piece(pieces[3]);
  return std::to_string(n);
}

void clsCountry::InitializeVariables() {
  m_strCountry.clear();
  m_strCountryCode.clear();
  m_strError.clear();
  m_nError = -1;
}

void clsCountry::LookupCountry(const std::string& address) {
  InitializeVariables();
  std::string number = IPAsString(address);
  if (number.size() < 10) number.insert(0, 10 - number.size(), '0');

  platform::Database* db = GeoIP();
  if (db == nullptr) {
    m_strError = "error opening geo ip database";
    m_nError = -1;
    return;
  }
  // Ranges never overlap, so the range that holds the address is the last one that begins
  // at or below it: one index seek, also when no range holds the address.
  auto rs = db->Query("SELECT name, country, end_ip FROM CountryIP WHERE begin_ip <= ? ORDER BY begin_ip DESC LIMIT 1;",
                      {number});
  if (!modDatabase::IsValidRSwRecord(rs) || rs->Field("end_ip").IntegerValue() < text::IntVal(number)) {
    m_strError = "not found...";
    m_nError = -1;
    return;
  }
  m_strCountryCode = rs->Field("country").StringValue();
  m_strCountry = rs->Field("name").StringValue();
  m_strError = "success...";
  m_nError = 0;
}

bool clsCountry::IsCountryFault(const std::string& code) const {
  const auto countries = modSettings::CurrentCountries();
  return countries && countries->filteredValid && countries->filtered.count(code) > 0;  // compared exactly, as stored
}
