// Checks the reference files and pictures that the build puts beside the executable.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The build has to define this macro as the output directory; each test joins its database, image
// or flag name onto this path.
const fs::path kBin = BRISKO_BIN_DIR;

// The lookup statement of the country class, with a bound parameter for the address.
constexpr const char* kLookup = "SELECT name, country FROM CountryIP WHERE ? BETWEEN begin_ip AND end_ip;";

// Owns one SQLite connection for the length of a test. Errors are recorded as test failures rather
// than thrown. Rows runs the statements, and the other query methods reduce its result. Copying is
// deleted because two destructors would otherwise close the same handle.
class Db {
 public:
  explicit Db(const fs::path& file) {
    // Opening read-only without the create flag makes a missing file an error instead of a new
    // empty database. The recorded failure does not end the test, so its body still runs
    // afterwards.
    if (sqlite3_open_v2(file.c_str(), &m_db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(m_db);
    }
  }
  // SQLite refuses to close a connection that has unfinalized statements, so this relies on Rows
  // finalizing each one before it returns.
  ~Db() { sqlite3_close(m_db); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Every row of a query as texts; a text parameter per element of `params`.
  std::vector<std::vector<std::string>> Rows(const std::string& sql, const std::vector<std::string>& params = {},
                                             size_t limit = SIZE_MAX) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* stmt = nullptr;
    // On failure there is no statement to finalize. The failure must be recorded here, because the
    // empty result alone would look like a count of 0 and satisfy the checks that expect 0.
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
      return rows;
    }
    // SQLite numbers parameters from 1, the vector from 0.
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    // The limit is tested before stepping, so a limit of 1 fetches one row and never asks for a
    // second.
    while (rows.size() < limit && sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        // Numbers arrive as their decimal text. NULL becomes an empty string, so callers cannot
        // tell the two apart. The text is copied because SQLite's pointer is only good until the
        // next step.
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
  }

  // First column of the first row, or an empty string when no row matches.
  std::string Value(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = Rows(sql, params, 1);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
  }
  // The leading zero lets a missing value parse: "" becomes "0", while "249" becomes "0249" and
  // still reads as 249. It suits non-negative results only, since "0-5" would read as 0.
  int64_t Count(const std::string& sql) { return std::stoll("0" + Value(sql)); }

  // The set drops repeated values, so comparing its size with a row count reveals duplicates.
  std::set<std::string> Column(const std::string& sql) {
    std::set<std::string> out;
    for (auto& row : Rows(sql)) out.insert(row.at(0));
    return out;
  }

 private:
  sqlite3* m_db = nullptr;
};

// Ten digits are enough for the largest IPv4 number, 4294967295; smaller ones get leading zeros,
// so 16909060 becomes "0016909060".
std::string Padded(uint64_t address) {
  char text[32];
  std::snprintf(text, sizeof text, "%010llu", static_cast<unsigned long long>(address));
  return text;
}

uint64_t Address(const std::string& dotted) {
  unsigned a, b, c, d;
  EXPECT_EQ(std::sscanf(dotted.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d), 4) << dotted;
  return (uint64_t{a} << 24) | (b << 16) | (c << 8) | d;
}

// Country code of the first row the lookup delivers, as the country class takes it.
std::optional<std::string> Lookup(Db& db, const std::string& padded) {
  // No row means that no range holds the address, which is kept apart from a found row. Index 1
  // below is the country, the second column kLookup selects.
  auto rows = db.Rows(kLookup, {padded}, 1);
  if (rows.empty()) return std::nullopt;
  return rows[0][1];
}

std::vector<std::string> TableColumns(Db& db, const std::string& table) {
  std::vector<std::string> names;
  for (auto& row : db.Rows("SELECT name FROM pragma_table_info(?)", {table})) names.push_back(row[0]);
  return names;
}

// ---------------------------------------------------------------- countries.data

TEST(CountriesData, HoldsIsoCodesAndTheDomainOnlyCodes) {
  Db db(kBin / "countries.data");
  EXPECT_EQ(TableColumns(db, "countries"),
            (std::vector<std::string>{"countrycode", "countrydesc", "region", "filter"}));
  // This total is the yardstick for the checks below: a condition that counts n rows holds for the
  // whole table.
  int64_t n = db.Count("SELECT count(*) FROM countries");
  EXPECT_GE(n, 249);
  EXPECT_LE(n, 270);
  // The domain helper's statement, bound, for the codes it relies on.
  for (const char* code : {"UK", "DE", "US", "CN", "AU", "GB", "AC", "SU", "JP", "KR", "KP", "RU"}) {
    // The query returns the code itself, so a missing code shows up as an empty string.
    EXPECT_EQ(db.Value("SELECT countrycode FROM countries WHERE countrycode = ?", {code}), code) << code;
  }
  EXPECT_EQ(db.Value("SELECT countrydesc FROM countries WHERE countrycode = 'DE'"), "Germany");
  EXPECT_EQ(db.Value("SELECT region FROM countries WHERE countrycode = 'UK'"), "Europe");
  // Codes are compared as the database compares text: stored in capitals, each once.
  EXPECT_EQ(db.Count("SELECT count(*) FROM countries WHERE countrycode = 'de'"), 0);
  EXPECT_EQ(db.Count("SELECT count(DISTINCT countrycode) FROM countries"), n);
  // GLOB is case-sensitive and must match the whole value, so this means exactly two capital
  // letters.
  EXPECT_EQ(db.Count("SELECT count(*) FROM countries WHERE countrycode GLOB '[A-Z][A-Z]'"), n);
  EXPECT_EQ(db.Count("SELECT count(*) FROM countries WHERE filter = 0 AND typeof(filter) = 'integer'"), n);
  EXPECT_EQ(db.Count("SELECT count(*) FROM countries WHERE countrydesc = '' OR region = ''"), 0);
}

// ---------------------------------------------------------------- geoip.data

TEST(GeoIPData, TablesAndVersion) {
  Db db(kBin / "geoip.data");
  EXPECT_EQ(TableColumns(db, "CountryIP"), (std::vector<std::string>{"begin_ip", "end_ip", "country", "name"}));
  int64_t n = db.Count("SELECT count(*) FROM CountryIP");
  EXPECT_GE(n, 100000);
  EXPECT_LE(n, 1000000);
  auto version = db.Rows("SELECT VersionMajor, VersionMinor, VersionBug, typeof(VersionBug) FROM Version");
  // This has to stop the test on a mismatch, because the lines below index the first row.
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0][3], "integer");
  EXPECT_GT(std::stoll(version[0][0]) + std::stoll(version[0][1]) + std::stoll(version[0][2]), 0);
}

TEST(GeoIPData, RangesAreWellFormedAndNeverOverlap) {
  Db db(kBin / "geoip.data");
  // Both ends belong to a range, so begin may equal end. The upper bound 4294967295 is
  // 255.255.255.255.
  EXPECT_EQ(db.Count("SELECT count(*) FROM CountryIP WHERE typeof(begin_ip) <> 'integer' OR typeof(end_ip) <> "
                     "'integer' OR begin_ip > end_ip OR begin_ip < 0 OR end_ip > 4294967295"),
            0);
  // Each range is compared with the one before it in order of begin_ip. Because begin never
  // exceeds end, checking neighbours is enough to rule out any overlap. Ranges 10-20 and 20-30
  // would count, as they share 20. The first row has a NULL predecessor and is not counted.
  EXPECT_EQ(db.Count("SELECT count(*) FROM (SELECT begin_ip, lag(end_ip) OVER (ORDER BY begin_ip) AS prev "
                     "FROM CountryIP) WHERE prev >= begin_ip"),
            0);
  EXPECT_EQ(db.Count("SELECT count(*) FROM CountryIP WHERE country NOT GLOB '[A-Z][A-Z]' OR name = ''"), 0);
}

TEST(GeoIPData, EveryCountryOfARangeIsInTheCountryTable) {
  Db geo(kBin / "geoip.data");
  Db countries(kBin / "countries.data");
  // The tables live in separate databases, so the codes are compared in memory. The check runs one
  // way: a country without any range is accepted.
  auto known = countries.Column("SELECT countrycode FROM countries");
  for (const auto& code : geo.Column("SELECT DISTINCT country FROM CountryIP")) {
    EXPECT_TRUE(known.count(code)) << code;
  }
}

TEST(GeoIPData, LookupOfKnownAddresses) {
  Db db(kBin / "geoip.data");
  struct Case {
    const char* address;
    std::optional<std::string> country;
  };
  const Case cases[] = {
      {"8.8.8.8", "US"},      {"5.9.0.1", "DE"},         {"1.0.0.1", "AU"},
      {"1.0.1.1", "CN"},      {"193.0.0.1", "NL"},       {"133.0.0.1", "JP"},
      // Special-purpose blocks belong to no country, whatever the source data said.
      {"0.0.0.0", std::nullopt},   {"10.1.2.3", std::nullopt},    {"127.0.0.1", std::nullopt},
      {"172.16.5.4", std::nullopt}, {"192.168.1.1", std::nullopt}, {"198.51.100.7", std::nullopt},
      {"203.0.113.9", std::nullopt}, {"224.0.0.1", std::nullopt},  {"255.255.255.255", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Lookup(db, Padded(Address(c.address))), c.country) << c.address;
  }
  // Where the source's ranges overlap, the smaller one holds its addresses and the larger one
  // the rest around it.
  const std::pair<uint64_t, const char*> nested[] = {
      {37405966, "DE"}, {37405967, "BE"}, {37405968, "DE"},
      {226496511, "US"}, {226496512, "MX"}, {226500607, "MX"}, {226500608, "CL"}, {226492416, "US"},
  };
  // The cases sit on the seams: 37405967 alone is BE with DE on either side, and MX runs from
  // 226496512 to 226500607 between US and CL.
  for (const auto& [address, country] : nested) {
    EXPECT_EQ(Lookup(db, Padded(address)), country) << address;
  }
  // 256.0.0.0 is one past every IPv4 address: its number has 10 digits and no range holds it.
  EXPECT_EQ(Lookup(db, "4294967296"), std::nullopt);
  EXPECT_EQ(db.Value("SELECT name FROM CountryIP WHERE ? BETWEEN begin_ip AND end_ip", {Padded(Address("5.9.0.1"))}),
            "Germany");
  // The statement as a literal gives the same row as with a bound text.
  EXPECT_EQ(db.Value("SELECT country FROM CountryIP WHERE '0016909060' BETWEEN begin_ip AND end_ip;"),
            *Lookup(db, "0016909060"));
}

TEST(GeoIPData, FirstRowIsTheRangeAtEveryEdge) {
  Db db(kBin / "geoip.data");
  // A sample spread over the whole table: first and last address of the range find it, the
  // address after it finds the next range or nothing, never this one.
  auto sample = db.Rows("SELECT begin_ip, end_ip, country FROM CountryIP WHERE begin_ip % 97 = 0");
  // Without this, an empty or tiny sample would let the loop pass having checked next to nothing.
  ASSERT_GT(sample.size(), 100u);
  for (const auto& row : sample) {
    uint64_t begin = std::stoull(row[0]), end = std::stoull(row[1]);
    auto range = db.Rows(kLookup, {Padded(begin)}, 1);
    ASSERT_FALSE(range.empty()) << begin;
    EXPECT_EQ(range[0][1], row[2]) << begin;
    EXPECT_EQ(Lookup(db, Padded(end)), row[2]) << end;
    // begin_ip identifies a range, since ranges do not overlap. An adjacent range gives another
    // number and a gap gives an empty string; both differ from row[0]. The 64-bit sum keeps
    // 4294967295 + 1 from wrapping to 0.
    auto next = db.Value("SELECT begin_ip FROM CountryIP WHERE ? BETWEEN begin_ip AND end_ip",
                         {Padded(end + 1)});
    EXPECT_NE(next, row[0]) << end + 1;
  }
}

TEST(GeoIPData, LookupIsAnIndexSearch) {
  Db db(kBin / "geoip.data");
  // Prefixing the shared statement makes SQLite describe how it would run it, so the plan belongs
  // to the same SQL that Lookup uses.
  auto plan = db.Rows(std::string("EXPLAIN QUERY PLAN ") + kLookup, {"0016909060"});
  ASSERT_FALSE(plan.empty());
  std::string detail;
  // The last column of a plan row holds the readable description.
  for (const auto& row : plan) detail += row.back() + "\n";
  // In SQLite's plan text SEARCH means that only part of the table is visited, and SCAN means all
  // of it. The match depends on that wording, so both checks print the plan when they fail.
  EXPECT_NE(detail.find("SEARCH CountryIP USING"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("SCAN"), std::string::npos) << detail;
}

// ---------------------------------------------------------------- dictionary.data

TEST(DictionaryData, WordsMatchHowTextIsSplit) {
  Db db(kBin / "dictionary.data");
  for (const char* table : {"words", "articles", "conjunctions", "prepositions", "pronouns", "verbs"}) {
    EXPECT_EQ(TableColumns(db, table), std::vector<std::string>{"word"}) << table;
    EXPECT_EQ(db.Count(std::string("SELECT count(*) FROM ") + table + " WHERE word <> lower(word) OR word = ''"),
              0)
        << table;
  }
  int64_t n = db.Count("SELECT count(*) FROM words");
  EXPECT_GE(n, 60000);
  EXPECT_LE(n, 150000);
  auto words = db.Column("SELECT word FROM words");
  // The set has lost any repeats, so a smaller size than the row count means duplicates.
  EXPECT_EQ(static_cast<int64_t>(words.size()), n) << "duplicates";
  // Inflected forms; possessives as the checker makes them ("John's" becomes "Johns").
  for (const char* w : {"running", "messages", "ran", "went", "johns", "don't", "the", "you", "email"}) {
    EXPECT_TRUE(words.count(w)) << w;
  }
  // The doubled quote is SQL's escape for one apostrophe: a word ending in 's would be counted,
  // while "don't" is not.
  EXPECT_EQ(db.Count("SELECT count(*) FROM words WHERE word LIKE '%''s' OR word LIKE '%(s)%'"), 0);
}

TEST(DictionaryData, ClosedWordClasses) {
  Db db(kBin / "dictionary.data");
  struct Case {
    const char* table;
    std::vector<std::string> present;
  };
  const Case cases[] = {
      {"articles", {"the", "a", "an"}},
      {"conjunctions", {"and", "or", "but"}},
      {"prepositions", {"of", "in", "with"}},
      {"pronouns", {"you", "it", "they"}},
      {"verbs", {"is", "are", "have", "would"}},
  };
  // Gathers the words of all five tables, so that the check after the loop covers every class at
  // once.
  std::set<std::string> closed;
  for (const auto& c : cases) {
    auto words = db.Column(std::string("SELECT word FROM ") + c.table);
    EXPECT_LT(words.size(), 200u) << c.table;
    for (const auto& w : c.present) EXPECT_TRUE(words.count(w)) << c.table << ": " << w;
    closed.insert(words.begin(), words.end());
  }
  // Words that carry a spam message must still be weighed by the word filter.
  for (const char* w : {"free", "buy", "click", "order", "win", "save", "offer", "money", "cash", "off"}) {
    EXPECT_FALSE(closed.count(w)) << w;
  }
}

// ---------------------------------------------------------------- obfuscated.data

TEST(ObfuscatedData, ShortListOfSpamWords) {
  Db db(kBin / "obfuscated.data");
  EXPECT_EQ(TableColumns(db, "words"), std::vector<std::string>{"word"});
  auto words = db.Column("SELECT word FROM words");
  EXPECT_GE(words.size(), 10u);
  EXPECT_LE(words.size(), 80u);
  for (const char* w : {"viagra", "cialis", "casino"}) EXPECT_TRUE(words.count(w)) << w;
  for (const char* w : {"sale", "deal", "free", "offer", "money", "order"}) EXPECT_FALSE(words.count(w)) << w;
  for (const auto& w : words) {
    // Each word becomes an expression; only plain letters keep it a word and not a pattern,
    // and an "x" would be turned into round brackets.
    EXPECT_EQ(w.find_first_not_of("abcdefghijklmnopqrstuvwyz"), std::string::npos) << w;
  }
}

// ---------------------------------------------------------------- pictures

struct PngSize {
  uint32_t width = 0, height = 0;
};

// Reads only the first 24 bytes: signature, chunk length, chunk type, width and height. A missing
// file, a shorter one or one that does not start like a PNG gives no size.
std::optional<PngSize> ReadPngSize(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char head[24] = {};
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return std::nullopt;
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (!std::equal(signature, signature + 8, head) || std::string(head + 12, head + 16) != "IHDR") return std::nullopt;
  // PNG stores numbers with the highest byte first: 00 00 00 30 in hex is 48. Widening to unsigned
  // before the shift keeps a byte of 0x80 or more from overflowing a signed int.
  auto be = [&](int at) {
    return (uint32_t{head[at]} << 24) | (uint32_t{head[at + 1]} << 16) | (uint32_t{head[at + 2]} << 8) | head[at + 3];
  };
  return PngSize{be(16), be(20)};
}

TEST(Pictures, EveryNamedImageIsThere) {
  struct Case {
    const char* name;
    uint32_t width, height;
  };
  const Case cases[] = {
      {"ballred.png", 16, 16},       {"ballyellow.png", 16, 16},       {"ballgreen.png", 16, 16},
      {"ballblue.png", 16, 16},      {"ballgray.png", 16, 16},         {"ballmask.png", 16, 16},
      {"ballredwflag.png", 16, 16},  {"ballgreenwflag.png", 16, 16},   {"ballgraywflag.png", 16, 16},
      {"ballred_nomask.png", 16, 16}, {"ballred_nomask_graybkgnd.png", 16, 16},
      {"ballgreen_nomask_graybkgnd.png", 16, 16}, {"ballgray_nomask_graybkgnd.png", 16, 16},
      {"controlpanel.png", 48, 48},  {"accounts.png", 48, 48},         {"whitelist.png", 48, 48},
      {"blacklist.png", 48, 48},     {"ignorelist.png", 48, 48},       {"countryfilter.png", 48, 48},
      {"corvian.png", 48, 48},       {"reportabuse.png", 48, 48},      {"controlpanelmask.png", 48, 48},
      {"accountsmask.png", 48, 48},  {"whitelistmask.png", 48, 48},    {"blacklistmask.png", 48, 48},
      {"ignorelistmask.png", 48, 48}, {"countryfiltermask.png", 48, 48}, {"corvianmask.png", 48, 48},
      {"reportabusemask.png", 48, 48}, {"addbuttonicon.png", 16, 16},  {"deletebuttonicon.png", 16, 16},
      {"modifybuttonicon.png", 16, 16}, {"search.png", 20, 20},        {"search_inactive.png", 20, 20},
      {"trelkbluesmall.png", 56, 34}, {"briskoicon_medium.png", 56, 56},
  };
  for (const auto& c : cases) {
    auto size = ReadPngSize(kBin / "images" / c.name);
    // Must end the test when there is no size, as the next lines dereference it.
    ASSERT_TRUE(size) << c.name;
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
  }
}

TEST(Pictures, FlagsByCountryCode) {
  // Codes of the flag table; the image set has no flag for these.
  const std::set<std::string> none = {"aq", "gg", "im", "je", "yu", "zr"};
  // Each piece but the last ends in a space; without it two codes would fuse, such as "ca" and
  // "cc" into "cacc".
  const std::string table =
      "ad ae af ag ai al am an ao aq ar as at au aw az ba bb bd be bf bg bh bi bj bm bn bo br bs bt bv bw by bz ca "
      "cc cd cf cg ch ci ck cl cm cn co cr cs cu cv cx cy cz de dj dk dm do dz ec ee eg eh er es et eu fi fj fk fm "
      "fo fr fx ga gb gd ge gf gg gh gi gl gm gn gp gq gr gs gt gu gw gy hk hm hn hr ht hu id ie il im in io iq ir "
      "is it je jm jo jp ke kg kh ki km kn kp kr kw ky kz la lb lc li lk lr ls lt lu lv ly ma mc md me mg mh mk ml "
      "mm mn mo mp mq mr ms mt mu mv mw mx my mz na nc ne nf ng ni nl no np nr nu nz om pa pe pf pg ph pk pl pm pn "
      "pr ps pt pw py qa re ro rs ru rw sa sb sc sd se sg sh si sj sk sl sm sn so sr st sv sy sz tc td tf tg th tj "
      "tk tm tn to tp tr tt tv tw tz ua ug uk um us uy uz va vc ve vg vi vn vu wf ws ye yt yu za zm zr zw";
  std::istringstream codes(table);
  int count = 0;
  for (std::string code; codes >> code; ++count) {
    auto size = ReadPngSize(kBin / "flags" / (code + ".png"));
    // Works in both directions: a listed code needs a readable PNG, and a code in none must not
    // have one. Adding a flag for "aq" therefore means removing it from that set.
    EXPECT_EQ(size.has_value(), !none.count(code)) << code;
  }
  // Catches a code lost from the table or two run together, which would give 248.
  EXPECT_EQ(count, 249);
  // The same country under another code shows the same picture.
  auto bytes = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Two missing files would both read as empty and compare equal; the loop above already reports a
  // flag that is absent.
  EXPECT_EQ(bytes(kBin / "flags" / "uk.png"), bytes(kBin / "flags" / "gb.png"));
  EXPECT_EQ(bytes(kBin / "flags" / "fx.png"), bytes(kBin / "flags" / "fr.png"));
}

}  // namespace
