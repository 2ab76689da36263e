#include "classifiers/clsCountry.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <unordered_set>
#include <vector>

#include "classifiers/modDataFileCache.h"
#include "core/modDatabase.h"
#include "core/modPreferences.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace {
const std::unordered_set<std::string>& FlagCodes() {
  static const std::unordered_set<std::string> codes = {
      "ad", "ae", "af", "ag", "ai", "al", "am", "an", "ao", "aq", "ar", "as", "at", "au", "aw", "az", "ba", "bb",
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
      "tk", "tm", "tn", "to", "tp", "tr", "tt", "tv", "tw", "tz", "ua", "ug", "uk", "um", "us", "uy", "uz", "va",
      "vc", "ve", "vg", "vi", "vn", "vu", "wf", "ws", "ye", "yt", "yu", "za", "zm", "zr", "zw"};
  return codes;
}

// Pictures are kept once loaded, by file; a failed load is tried again at the next request.
struct FlagCache {
  std::mutex mutex;
  std::map<std::string, QImage> images;
};
FlagCache& Flags() {
  static FlagCache cache;
  return cache;
}

struct GeoIPCache {
  std::mutex mutex;
  modDataFileCache::CachedConnection conn;
};
GeoIPCache& GeoIP() {
  static GeoIPCache cache;
  return cache;
}

struct ExcludedCache {
  std::mutex mutex;
  modDataFileCache::CachedConnection conn;
  int64_t version = -1;
  bool valid = false;
  std::set<std::string> codes;  // compared exactly, as the database compares text
};
ExcludedCache& Excluded() {
  static ExcludedCache cache;
  return cache;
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
  for (const char* ext : {".png", ".gif"}) {
    std::string path = (FlagFolder() / (file + ext)).string();
    auto it = cache.images.find(path);
    if (it != cache.images.end()) return it->second;
    QImage image;
    if (image.load(QString::fromStdString(path))) {
      cache.images.emplace(path, image);
      return image;
    }
  }
  return {};
}

std::string clsCountry::IPAsString(const std::string& address) const {
  std::vector<std::string> pieces = text::Split(address, ".");
  if (pieces.size() < 4) return {};
  int64_t n = Piece(pieces[0]) * 16777216 + Piece(pieces[1]) * 65536 + Piece(pieces[2]) * 256 + Piece(pieces[3]);
  return std::to_string(n);
}

void clsCountry::InitializeVariables() {
  m_picFlag = QImage();
  m_strCountry.clear();
  m_strCountryCode.clear();
  m_strError.clear();
  m_nError = -1;
}

void clsCountry::LookupCountry(const std::string& address) {
  InitializeVariables();
  std::string number = IPAsString(address);
  if (number.size() < 10) number.insert(0, 10 - number.size(), '0');

  std::unique_ptr<platform::RecordSet> rs;
  {
    GeoIPCache& cache = GeoIP();
    std::lock_guard<std::mutex> lock(cache.mutex);
    if (!cache.conn.Ensure(modPreferences::GetApplicationSupportFolderItem("geoip.data"),
                           [] { return modDatabase::OpenGeoIPDatabase(); })) {
      m_strError = "error opening geo ip database";
      m_nError = -1;
      return;
    }
    // Ranges never overlap, so the range that holds the address is the last one that begins
    // at or below it: one index seek, also when no range holds the address.
    rs = cache.conn.DB()->Query(
        "SELECT name, country, end_ip FROM CountryIP WHERE begin_ip <= ? ORDER BY begin_ip DESC LIMIT 1;",
        {number});
  }
  if (!modDatabase::IsValidRSwRecord(rs) || rs->Field("end_ip").IntegerValue() < text::IntVal(number)) {
    m_strError = "not found...";
    m_nError = -1;
    return;
  }
  m_strCountryCode = rs->Field("country").StringValue();
  m_strCountry = rs->Field("name").StringValue();
  m_picFlag = ConvertCountryCodeToResource(m_strCountryCode);
  m_strError = "success...";
  m_nError = 0;
}

bool clsCountry::IsCountryFault(const std::string& code) const {
  ExcludedCache& cache = Excluded();
  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!cache.conn.Ensure(modPreferences::GetPreferencesFolderItem("countries.data"),
                         [] { return modDatabase::OpenCountryDatabase(); })) {
    cache.valid = false;
    return false;
  }
  int64_t version = cache.conn.Version();
  if (!cache.valid || version != cache.version || version < 0) {
    cache.codes.clear();
    auto rs = cache.conn.DB()->Query("SELECT countrycode FROM countries WHERE filter = 1");
    cache.valid = rs != nullptr;
    cache.version = version;
    for (; rs && !rs->AtEnd(); rs->MoveNext()) cache.codes.insert(rs->IdxField(1).StringValue());
  }
  return cache.valid && cache.codes.count(code) > 0;
}
