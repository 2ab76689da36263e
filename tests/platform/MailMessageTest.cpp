#include "platform/MailMessage.h"
#include "platform/ReadingsCompared.h"
#include "platform/Text.h"

#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using platform::MailMessage;

namespace {

std::string ReadFixture(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string WithLineEnds(std::string text, const std::string& eol) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += eol;
    else out.push_back(c);
  }
  return out;
}

}  // namespace

// Header list: order, duplicates, folds and names as written, for every line-end style.
TEST(MailMessage, HeadersKeepOrderDuplicatesAndFoldsInEveryLineEnd) {
  const std::string base =
      "Received: from a by b with SMTP; x\n"
      "To: first@example.org\n"
      "Subject: =?utf-8?q?caf=C3=A9?=\n"
      "To : spaced@example.org\n"
      "received: folded\n"
      "\t  tail   \n"
      "no colon line\n"
      "Empty:\n"
      "  late value\n"
      "To:   second@example.org\n"
      "\n"
      "Body: not a header\n";
  for (std::string eol : {"\r\n", "\n", "\r"}) {
    SCOPED_TRACE(eol == "\r\n" ? "CRLF" : eol == "\n" ? "LF" : "CR");
    MailMessage m(WithLineEnds(base, eol));
    ASSERT_EQ(m.HeaderCount(), 7u);
    EXPECT_EQ(m.HeaderName(0), "Received");
    EXPECT_EQ(m.HeaderValue(1), "first@example.org");
    EXPECT_EQ(m.HeaderValue(2), "=?utf-8?q?caf=C3=A9?=");  // not decoded
    EXPECT_EQ(m.HeaderName(3), "To ");
    EXPECT_EQ(m.HeaderName(4), "received");
    EXPECT_EQ(m.HeaderValue(4), "folded   tail   ");  // fold + first tab -> one blank; trailing kept
    EXPECT_EQ(m.HeaderValue(5), "late value");       // leading blanks gone after the join
    EXPECT_EQ(m.HeaderValue(6), "second@example.org");
    EXPECT_EQ(m.Header("TO"), "first@example.org");  // lookup gives the first occurrence
    EXPECT_EQ(m.Header("X-Missing"), "");
    EXPECT_EQ(m.HeaderName(99), "");
    EXPECT_EQ(m.BodyPlainText(), WithLineEnds("Body: not a header\n", eol));
  }
}

TEST(MailMessage, SenderAndSubjectComeFromTheHeaders) {
  MailMessage m("From: \"A\" <a@example.org>\r\nFrom: other@example.org\r\nSubject: hi\r\n\r\nx");
  EXPECT_EQ(m.FromAddress(), "\"A\" <a@example.org>");
  EXPECT_EQ(m.Subject(), "hi");
  MailMessage none("X: 1\r\n\r\n");
  EXPECT_EQ(none.FromAddress(), "");
}

TEST(MailMessage, BodiesAreRawAndTheLastPartOfATypeWins) {
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "preamble\r\n"
      "--B\r\n"
      "Content-Type: multipart/alternative; boundary=\"C\"\r\n\r\n"
      "--C\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\n"  // no type: plain text
      "first=20plain=\r\nline\r\n"
      "--C\r\n"
      "Content-Type: TEXT/HTML\r\nContent-Transfer-Encoding: base64\r\n\r\n"
      "PGI+aGk8L2I+\r\n"
      "--C--\r\n"
      "--B\r\n"
      "Content-Type: text/plain\r\n\r\n"
      "second plain\r\n"
      "--B\r\n"
      "Content-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment\r\n\r\n"
      "attached text\r\n"
      "--B\r\n"
      "Content-Type: text/enriched\r\n\r\n"
      "<bold>e</bold>\r\n"
      "--B--\r\n";
  MailMessage m(raw);
  EXPECT_EQ(m.BodyPlainText(), "second plain");
  EXPECT_EQ(m.BodyHTML(), "PGI+aGk8L2I+");
  EXPECT_EQ(m.BodyEnriched(), "<bold>e</bold>");
  ASSERT_EQ(m.Attachments().size(), 1u);
  EXPECT_EQ(m.Attachments()[0].name, "notes.txt");

  MailMessage qp(
      "Content-Type: multipart/alternative; boundary=\"C\"\r\n\r\n--C\r\n\r\n"
      "first=20plain=\r\nline\r\n--C--\r\n");
  EXPECT_EQ(qp.BodyPlainText(), "first=20plain=\r\nline");
}

TEST(MailMessage, SinglePartMessages) {
  MailMessage html("Content-Type: text/html\r\n\r\n<p>x</p>\r\n");
  EXPECT_EQ(html.BodyHTML(), "<p>x</p>\r\n");
  EXPECT_EQ(html.BodyPlainText(), "");

  MailMessage pdf("Content-Type: application/pdf; name=\"a b.pdf\"\r\n\r\nJVBERi0=\r\n");
  EXPECT_EQ(pdf.BodyPlainText(), "");
  ASSERT_EQ(pdf.Attachments().size(), 1u);
  EXPECT_EQ(pdf.Attachments()[0].name, "a b.pdf");
  EXPECT_EQ(pdf.Attachments()[0].contentType, "application/pdf");

  // The end mark of a POP3 retrieval belongs to no body; a dot inside a line stays.
  MailMessage pop("Subject: x\r\n\r\nline\r\n.\r\n");
  EXPECT_EQ(pop.BodyPlainText(), "line\r\n");
  MailMessage dot("Subject: x\r\n\r\nend.\r\n");
  EXPECT_EQ(dot.BodyPlainText(), "end.\r\n");
}

TEST(MailMessage, MultipartWithoutItsBoundaryKeepsTheTextAsPlain) {
  MailMessage m("Content-Type: multipart/mixed; boundary=NEVER\r\n\r\nspam text\r\n");
  EXPECT_EQ(m.BodyPlainText(), "spam text\r\n");
}

// A file name is the Content-Disposition's filename, else the Content-Type's name, read as
// the mail standards write them and mail programs show them: RFC 2047 words (the blanks between
// two of them left out, each Base64 word read to its end, and GMime's reading besides where it
// holds what that does not), RFC 2231 values and pieces (before a plain value of the same name).
TEST(MailMessage, FileNamesAsTheMailStandardsWriteThem) {
  struct Case {
    const char* fields;
    const char* name;
    const char* asGMime = nullptr;
  } cases[] = {
      {"Content-Type: application/pdf; name=\"r.pdf\"", "r.pdf"},
      {"Content-Type: application/pdf; name=r.pdf; x=1", "r.pdf"},
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"f.zip\"", "f.zip"},
      {"Content-Disposition: attachment; filename=x.txt\r\nContent-Type: application/pdf; name=y.pdf", "x.txt"},
      {"Content-Type: image/gif", ""},
      {"Content-Type: image/jpeg; name=\"=?utf-8?B?cGhvdG8uanBn?=\"", "photo.jpg"},
      {"Content-Type: image/jpeg; name=\"=?utf-8?Q?ph=C3=B6to.jpg?=\"", "ph\xC3\xB6to.jpg"},
      {"Content-Type: application/octet-stream; name*=utf-8''photo.jpg", "photo.jpg"},
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment; filename*=utf-8''ph%C3%B6to.jpg",
       "ph\xC3\xB6to.jpg"},
      {"Content-Type: application/octet-stream; name*0=\"pho\"; name*1=\"to.jpg\"", "photo.jpg"},
      {"Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n filename*0*=iso-8859-1''ph%F6;"
       " filename*1=\"to.jpg\"",
       "ph\xC3\xB6to.jpg"},
      {"Content-Type: application/octet-stream; name=\"=?iso-2022-jp?B?GyRCJUYlOSVIGyhC?=.jpg\"",
       "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88.jpg"},
      // A long name folded into words as mail programs fold it, one padded with "=" (GMime's
      // decoder alone stops there).
      {"Content-Type: image/jpeg; name=\"=?utf-8?B?cGhvdA==?= =?utf-8?B?by5qcGc=?=\"", "photo.jpg"},
      {"Content-Type: image/jpeg;\r\n name=\"=?utf-8?B?cGg=?=\r\n =?utf-8?B?b3Rv?=\r\n =?UTF-8?Q?=2Ejpg?=\"", "photo.jpg",
       "ph.jpg"},
      {"Content-Type: image/jpeg; name=\"a =?utf-8?Q?x?= b.jpg\"", "a x b.jpg"},
      {"Content-Type: image/jpeg; name==?utf-8?B?cGhvdA==?==?utf-8?B?by5qcGc=?=", "photo.jpg"},
      // Of a name given twice, the first stands, in whichever form it is written (as GMime
      // reads it).
      {"Content-Type: image/jpeg\r\nContent-Disposition: attachment; filename=\"readme.txt\"; "
       "filename*=utf-8''photo.jpg",
       "readme.txt"},
      {"Content-Type: image/jpeg\r\nContent-Disposition: attachment; filename*=utf-8''photo.jpg; filename=readme.txt",
       "photo.jpg"},
      {"Content-Type: image/jpeg; name=readme.txt; name*0=\"pho\"; name*1=\"to.jpg\"", "readme.txt"},
      {"Content-Type: image/jpeg; name*1=\"to.jpg\"; name=readme.txt; name*0=\"pho\"", "photo.jpg"},
      // Comments and folds wherever the field allows them.
      {"Content-Type: image/jpeg; (c) name (d) = (e) \"photo.jpg\" (f)", "photo.jpg"},
      {"Content-Type: image/jpeg;\r\n\tname*0*=utf-8''ph%C3%B6;\r\n name*1 (c) = \"to.jpg\"", "ph\xC3\xB6to.jpg"},
      // An empty or blank name, in any form, is no name: the next one stands.
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename=\"\"", "pills.gif"},
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename=", "pills.gif"},
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename*=utf-8''", "pills.gif"},
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename*=''", "pills.gif"},
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename*=us-ascii''",
       "pills.gif"},
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename*0*=utf-8''; "
       "filename*1=\"\"",
       "pills.gif"},
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename=\" \"", "pills.gif"},
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename*=utf-8''%20",
       "pills.gif"},
      {"Content-Type: image/gif; name=\"pills.gif\"\r\nContent-Disposition: attachment; filename=\"=?utf-8?Q?_?=\"",
       "pills.gif"},
      {"Content-Type: image/gif\r\nContent-Disposition: attachment; filename*=utf-8''; filename=\"pills.gif\"",
       "pills.gif"},
      {"Content-Type: image/gif; name*=utf-8''%20%09; name=\"pills.gif\"", "pills.gif"},
      // An unknown charset is read as GMime reads it.
      {"Content-Type: image/gif; name=\"=?x-no-such-charset?B?cGlsbHMuZ2lm?=\"", "pills.gif"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    const MailMessage part("Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n" + std::string(c.fields) +
                           "\r\n\r\nQUJD\r\n--B--\r\n");
    const MailMessage whole("Subject: s\r\n" + std::string(c.fields) + "\r\n\r\nQUJD\r\n");
    for (const MailMessage* m : {&part, &whole}) {
      ASSERT_EQ(m->Attachments().size(), c.asGMime ? 2u : 1u);
      EXPECT_EQ(m->Attachments()[0].name, c.name);
      if (c.asGMime) {
        EXPECT_EQ(m->Attachments()[1].name, c.asGMime);
      }
    }
  }
}

namespace {

using readings::NamesInTurns;

bool ConverterLoaded(const std::string& module) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.ends_with("/gconv/" + module + ".so")) return true;
  return false;
}

}  // namespace

// The converters of encoded words stay loaded once a message has named their charsets: the
// C library unloads a converter closed a few others ago, so words whose charsets took turns
// loaded one for every word.
TEST(MailMessage, ConvertersOfEncodedWordsStayLoaded) {
  const std::vector<std::string> first = {"ISO-2022-JP", "UTF-7", "GB18030", "BIG5"};
  const MailMessage m(NamesInTurns(first, 40));
  ASSERT_EQ(m.Attachments().size(), 40u);
  for (const auto& attachment : m.Attachments()) EXPECT_EQ(attachment.name, "abc.jpg");
  // Other charsets in turn after them, as the next messages bring them.
  const MailMessage next(NamesInTurns({"EUC-KR", "SJIS", "KOI8-R", "EUC-JP", "ISO-2022-KR"}, 40));
  EXPECT_EQ(next.Attachments().back().name, "abc.jpg");
  for (const char* module : {"ISO-2022-JP", "UTF-7", "GB18030", "BIG5", "EUC-KR", "SJIS"})
    EXPECT_TRUE(ConverterLoaded(module)) << module;
}

namespace {

// Every charset name the C library knows (its aliases and the names of its modules), but those
// of the given modules.
std::vector<std::string> LibraryCharsets(const std::set<std::string>& left) {
  std::vector<std::filesystem::path> files;
  for (const auto& lib : {"/usr/lib", "/usr/lib64"}) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(lib, error)) {
      const auto dir = entry.path() / "gconv";
      if (std::filesystem::exists(dir / "gconv-modules")) files.push_back(dir / "gconv-modules");
      for (const auto& conf : std::filesystem::directory_iterator(dir / "gconv-modules.d", error)) files.push_back(conf.path());
    }
    if (std::filesystem::exists(std::string(lib) + "/gconv/gconv-modules")) files.push_back(std::string(lib) + "/gconv/gconv-modules");
  }
  auto name = [](std::string n) { return n.substr(0, n.find("//")); };
  std::set<std::string> names;
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind, from, to;
      words >> kind >> from >> to;
      if ((kind != "alias" && kind != "module") || left.contains(name(to)) || left.contains(name(from))) continue;
      names.insert(name(from));
      if (kind == "module" && name(to) != "INTERNAL") names.insert(name(to));
    }
  }
  names.erase("INTERNAL");
  return {names.begin(), names.end()};
}

}  // namespace

// However many charsets messages name, and however they write them, every converter the C
// library has stays held: after all its names, charsets named for the first time still keep
// their modules loaded while other charsets take their turns.
TEST(MailMessage, NoSequenceOfCharsetsFillsTheConverters) {
  const std::set<std::string> later = {"EUC-TW", "ISO-2022-CN", "JOHAB", "TSCII"};
  std::vector<std::string> all = LibraryCharsets(later);
  if (all.size() < 500) GTEST_SKIP() << "the C library's charsets were not found";
  // Each name twice, the second time written in other letters and with characters the C
  // library passes over.
  for (size_t i = 0, n = all.size(); i < n; ++i) all.push_back(" " + text::Lower(all[i]) + " ");
  constexpr size_t kBatch = 8;
  for (size_t i = 0; i < all.size(); i += kBatch) {
    const std::vector<std::string> batch(all.begin() + static_cast<std::ptrdiff_t>(i),
                                         all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), i + kBatch)));
    const MailMessage m(NamesInTurns(batch, batch.size()));
    ASSERT_EQ(m.Attachments().size(), batch.size());
  }
  const MailMessage rotation(NamesInTurns({later.begin(), later.end()}, 40));
  for (const auto& attachment : rotation.Attachments()) EXPECT_EQ(attachment.name, "abc.jpg");
  // Other charsets' converters after them, more than GMime keeps open.
  for (size_t i = 0; i < 64; i += kBatch)
    MailMessage(NamesInTurns({all.begin() + static_cast<std::ptrdiff_t>(i), all.begin() + static_cast<std::ptrdiff_t>(i + kBatch)}, 8));
  for (const std::string& module : later) EXPECT_TRUE(ConverterLoaded(module)) << module;
}

namespace {

// A multipart of the parts `before`, a text part and a part of `fields`.
std::string TextAndPart(const std::string& fields, const std::string& before = "") {
  return "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n" + before +
         "--B\r\nContent-Type: text/plain\r\n\r\nbuy now\r\n--B\r\n" + fields + "\r\n\r\n/9j/\r\n--B--\r\n";
}

std::string Repeated(const std::string& unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Bytes as an RFC 2231 value writes them.
std::string Percent(const std::string& bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) out += std::string("%") + kHex[c >> 4] + kHex[c & 15];
  return out;
}

}  // namespace

// GMime decodes words in one charset and one encoding with nothing but blanks between them as one
// text: their bytes are joined before they are converted, so a character of several bytes cut
// between two words is read whole, and so is a "=XX" cut between two Q words; another charset or
// encoding begins another text. Per cut: a picture's name, a text part's type and a boundary in
// each charset whose characters take several bytes (UTF-7 written in Base64, as a crafted name
// is), cut at every byte into Q and Base64 words, are read as GMime reads the message, and where
// one encoding runs through, as what they say; but a first Base64 word that ends with "=", as
// mail programs write each word, is read to its end and the next one read, where GMime's decoder
// stops.
TEST(MailMessage, WordsInOneCharsetAreReadAsOneText) {
  for (const char* words : {"=?utf-16le?Q?=70=00=68=00=6F=00=74=00=6F=00=2E=00=6A?= =?utf-16le?Q?=00=70=00=67=00?=",
                                   "=?utf-8?Q?photo.j=7?= =?UTF-8?q?0g?="}) {
    const MailMessage m(TextAndPart("Content-Type: image/jpeg; name=\"" + std::string(words) + "\""));
    ASSERT_EQ(m.Attachments().size(), 1u);
    EXPECT_EQ(m.Attachments()[0].name, "photo.jpg");
  }

  const struct {
    std::string text;
    std::string (*message)(const std::string& words);
    std::string (*read)(const MailMessage& m);
  } places[] = {
      {"photo.jpg",
       [](const std::string& words) { return TextAndPart("Content-Type: image/jpeg; name=\"" + words + "\""); },
       [](const MailMessage& m) { return m.Attachments().empty() ? "" : m.Attachments()[0].name; }},
      {"text/html",
       [](const std::string& words) {
         return "Subject: s\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\nContent-Type: " + words +
                "\r\n\r\nbuy now\r\n--B--\r\n";
       },
       [](const MailMessage& m) { return m.BodyHTML() == "buy now" ? std::string("text/html") : m.BodyHTML(); }},
      {"bound",
       [](const std::string& words) {
         return "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"" + words +
                "\"\r\n\r\n--bound\r\nContent-Type: text/plain\r\n\r\nbuy now\r\n--bound--\r\n";
       },
       [](const MailMessage& m) { return m.BodyPlainText() == "buy now" ? std::string("bound") : m.BodyPlainText(); }},
  };
  size_t whole = 0;
  for (const char* charset : {"UTF-16LE", "UTF-16BE", "UTF-32LE", "UTF-32BE", "crafted"}) {
    const std::string name = std::string(charset) == "crafted" ? "utf-7" : text::Lower(charset);
    for (const auto& place : places) {
      const std::string bytes = readings::InCharset(place.text, charset);
      for (size_t cut = 1; cut < bytes.size(); ++cut) {
        for (const char* encodings : {"QQ", "BB", "bB", "QB"}) {
          const bool run = text::LowerChar(encodings[0]) == text::LowerChar(encodings[1]);
          // As mail programs write words, each on its own (a Base64 one ending with "=" where its
          // bytes make no whole group), and, crafted, two words cut from one Base64 text.
          for (bool oneText : {false, true}) {
            if (oneText && (!run || encodings[0] == 'Q')) continue;
            std::string words;
            if (oneText) {
              gchar* all = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
              const std::string b64 = all;
              g_free(all);
              const size_t at = (cut * 4 + 2) / 3;
              words = "=?" + name + "?" + encodings[0] + "?" + b64.substr(0, at) + "?=\r\n =?" + text::Upper(name) + "?" +
                      encodings[1] + "?" + b64.substr(at) + "?=";
            } else {
              words = readings::Word(name, encodings[0], bytes.substr(0, cut)) + "\r\n " +
                      readings::Word(text::Upper(name), encodings[1], bytes.substr(cut));
            }
            const std::string raw = place.message(words);
            SCOPED_TRACE(raw);
            const bool padded = !oneText && text::LowerChar(encodings[0]) == 'b' && cut % 3 != 0;
            if (!run || !padded) {
              EXPECT_EQ(readings::FieldDifferences(raw), "");
            }
            if (!run) continue;
            EXPECT_EQ(place.read(MailMessage(raw)), place.text);
            ++whole;
          }
        }
      }
    }
  }
  EXPECT_GT(whole, 500u);
}

// What comes before a name changes nothing of how it is read: behind words in nine charsets,
// 2,100 words, or 72 KB of names in RFC 2231 form, a picture's name in UTF-16, UTF-32 or EBCDIC,
// as words or as an RFC 2231 value, and a boundary written as a word in UTF-16, are read as GMime
// reads them, and no limit is met.
TEST(MailMessage, WhatComesBeforeANameChangesNothingOfIt) {
  auto part = [](const std::string& parameter) {
    return "--B\r\nContent-Type: application/octet-stream; " + parameter + "\r\n\r\nQUJD\r\n";
  };
  std::string nine, words, rfc2231;
  for (int i = 1; i <= 9; ++i) nine += part("name=\"=?iso-8859-" + std::to_string(i) + "?Q?a?=.doc\"");
  for (int i = 0; i < 21; ++i) words += part("name=\"" + Repeated("=?utf-8?Q?a?= ", 100) + ".doc\"");
  for (int i = 0; i < 3; ++i) rfc2231 += part("name*=utf-8''" + std::string(24000, 'a') + "%2Edoc");
  const struct {
    const char* name;
    std::string parts;
  } before[] = {{"nothing", ""}, {"nine charsets", nine}, {"2,100 words", words}, {"72 KB of RFC 2231 names", rfc2231}};
  const std::string photo = "photo.jpg";
  const std::string names[] = {
      "name=\"" + readings::Word("utf-16le", 'B', readings::InCharset(photo, "UTF-16LE")) + "\"",
      "name=\"" + readings::Word("UTF-32BE", 'Q', readings::InCharset(photo, "UTF-32BE")) + "\"",
      "name=\"" + readings::Word("ibm037", 'Q', readings::InCharset(photo, "IBM037")) + "\"",
      "name*=utf-16le''" + Percent(readings::InCharset(photo, "UTF-16LE")),
      "name*=ebcdic-us''" + Percent(readings::InCharset(photo, "IBM037")),
  };
  const std::string inner = "--B\r\nContent-Type: multipart/mixed; boundary=\"" +
                            readings::Word("utf-16be", 'B', readings::InCharset("inner", "UTF-16BE")) +
                            "\"\r\n\r\n--inner\r\nContent-Type: image/gif; name=\"" +
                            readings::Word("ibm037", 'B', readings::InCharset("photo.gif", "IBM037")) +
                            "\"\r\n\r\nR0lG\r\n--inner--\r\n";
  for (const auto& b : before) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(b.name) + ", " + name);
      const std::string raw = TextAndPart("Content-Type: image/jpeg; " + name, b.parts);
      const MailMessage m(raw);
      EXPECT_FALSE(m.Bounded());
      ASSERT_FALSE(m.Attachments().empty());
      EXPECT_EQ(m.Attachments().back().name, photo);
      EXPECT_EQ(readings::FieldDifferences(raw), "");
    }
    SCOPED_TRACE(std::string(b.name) + ", a boundary in UTF-16");
    const std::string raw = TextAndPart("Content-Type: application/pdf; name=r.pdf", b.parts + inner);
    const MailMessage m(raw);
    EXPECT_FALSE(m.Bounded());
    EXPECT_EQ(m.BodyPlainText(), "buy now");
    ASSERT_GE(m.Attachments().size(), 2u);
    EXPECT_EQ(m.Attachments()[m.Attachments().size() - 2].name, "photo.gif");
    EXPECT_EQ(readings::FieldDifferences(raw), "");
  }
}

// A digest's part without a type is a message, as GMime reads it: its header block is read as
// an attached message's, however many fields it holds.
TEST(MailMessage, UntypedDigestPartsAreMessages) {
  std::string fields;
  for (size_t i = 0; i <= 1000; ++i) fields += "X-F: " + std::to_string(i) + "\r\n";
  const std::string digest = "Content-Type: multipart/digest; boundary=\"D\"\r\n\r\n"
                             "--D\r\n\r\nSubject: one\r\n\r\nfirst\r\n"
                             "--D\r\n\r\nSubject: two\r\n" + fields + "\r\nsecond\r\n"
                             "--D\r\nContent-Type: text/plain\r\n\r\nthird\r\n--D\r\n\r\nSubject: four\r\n\r\n--D--\r\n";
  const MailMessage m(digest);
  EXPECT_FALSE(m.Bounded());
  EXPECT_EQ(m.BodyPlainText(), "third");
  ASSERT_EQ(m.Attachments().size(), 3u);
  for (const auto& attachment : m.Attachments()) EXPECT_EQ(attachment.contentType, "message/rfc822");
}

TEST(MailMessage, ForwardedMessageIsOneAttachmentAndNotABody) {
  MailMessage m(ReadFixture(std::filesystem::path(BRISKO_TEST_FIXTURES) / "messages" / "forwarded-message.eml"));
  EXPECT_EQ(m.BodyPlainText(), "Forwarding this.");
  EXPECT_EQ(m.BodyHTML(), "");
  ASSERT_EQ(m.Attachments().size(), 1u);
  EXPECT_EQ(m.Attachments()[0].name, "inner.eml");
  EXPECT_EQ(m.Attachments()[0].contentType, "message/rfc822");
}

// Every message of the corpus parses; a few facts are checked where the file shows them.
TEST(MailMessage, RobustnessCorpusParses) {
  const auto dir = std::filesystem::path(BRISKO_TEST_FIXTURES) / "messages";
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".eml") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const std::string raw = ReadFixture(entry.path());
    MailMessage m(raw);
    size_t bytes = m.BodyPlainText().size() + m.BodyHTML().size() + m.BodyEnriched().size();
    EXPECT_LE(bytes, raw.size());
  }
  EXPECT_GE(files, 10u);

  auto load = [&](const char* name) { return MailMessage(ReadFixture(dir / name)); };
  auto alt = load("multipart-alternative.eml");
  EXPECT_EQ(alt.HeaderCount(), 11u);
  EXPECT_NE(alt.BodyPlainText().find("id=3D1 today=20\r\nsoft break=\r\n here"), std::string::npos);
  EXPECT_NE(alt.BodyHTML().find("www=2Eexample=2Ecom"), std::string::npos);

  auto b64 = load("base64-attachment.eml");
  EXPECT_EQ(b64.BodyPlainText(), "See attached.");
  ASSERT_EQ(b64.Attachments().size(), 2u);
  EXPECT_EQ(b64.Attachments()[0].name, "report.pdf");
  EXPECT_EQ(b64.Attachments()[1].name, "");

  EXPECT_EQ(load("bare-lf.eml").BodyHTML(), "<i>html</i>");
  EXPECT_EQ(load("only-headers.eml").HeaderCount(), 4u);
  EXPECT_EQ(load("no-body.eml").BodyPlainText(), "");
  EXPECT_EQ(load("pop3-end-mark.eml").BodyPlainText(), "text\r\n");
  // A boundary, a type and names written as words in charsets of several bytes, a character
  // cut between two of them.
  const MailMessage runs = load("encoded-runs.eml");
  EXPECT_EQ(runs.BodyHTML(), "<p>buy now</p>");
  ASSERT_EQ(runs.Attachments().size(), 1u);
  EXPECT_EQ(runs.Attachments()[0].name, "photo.jpg");
  EXPECT_NE(load("8bit.eml").BodyPlainText().find("cr\xe8me"), std::string::npos);
  EXPECT_NE(load("broken-mime.eml").BodyPlainText().find("never shows"), std::string::npos);
  EXPECT_EQ(load("unterminated-multipart.eml").BodyPlainText(), "aGVsbG8=\r\n");
}

namespace {

// A text part and a picture inside a multipart whose Content-Type holds `parameter`, its
// delimiter lines written with `boundary`; inside a part of a multipart of its own, with
// `nested`.
std::string TextAndPicture(const std::string& parameter, const std::string& boundary, bool nested) {
  const std::string inner = "Content-Type: multipart/mixed; " + parameter + "\r\n\r\n--" + boundary +
                            "\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--" + boundary +
                            "\r\nContent-Type: image/gif; name=\"pills.gif\"\r\n\r\nR0lG\r\n--" + boundary + "--\r\n";
  if (!nested) return "Subject: s\r\n" + inner;
  return "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n--outer\r\n" + inner +
         "--outer--\r\n";
}

}  // namespace

// A boundary is read as the standards write it (RFC 2046 allows "=", "?", blanks and more in it;
// RFC 2231 writes it encoded or in pieces; an RFC 2047 word in the field is decoded, one in an
// RFC 2231 value is not), and the body's delimiters are read with it: in the message's own
// Content-Type and in a part's.
TEST(MailMessage, BoundariesAreReadAsTheStandardsWriteThem) {
  const std::string longest(2000, 'b');
  const struct {
    std::string parameter, boundary;
  } cases[] = {
      {"boundary=\"=?utf-8?q?B?=\"", "B"},
      {"boundary==?utf-8?q?B?=", "B"},
      {"boundary*=us-ascii''%3D%3Futf-8%3Fq%3FB%3F%3D", "=?utf-8?q?B?="},
      {"boundary=\"B*=1\"", "B*=1"},
      {"boundary*=utf-8''B", "B"},
      {"boundary*=us-ascii'en'a%3Db", "a=b"},
      {"boundary*0=\"a\"; boundary*1=\"b\"", "ab"},
      {"boundary*1=\"b\"; boundary*0=\"a\"", "ab"},
      {"boundary*0*=us-ascii''a%20; boundary*1=\"b\"", "a b"},
      {"boundary=\"'()+_,-./:=? x\"", "'()+_,-./:=? x"},
      {"boundary=\"a\\\"b\\\\c\"", "a\"b\\c"},
      {"boundary=\"\xE9t\xE9\"", "\xE9t\xE9"},
      {"\r\n\tboundary=\"folded\"", "folded"},
      {"boundary=\"" + longest + "\"", longest},
  };
  for (const auto& c : cases) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(c.parameter.substr(0, 40) + (nested ? ", in a part" : ""));
      const MailMessage m(TextAndPicture(c.parameter, c.boundary, nested));
      EXPECT_FALSE(m.Bounded());
      EXPECT_EQ(m.BodyPlainText(), "the text");
      ASSERT_EQ(m.Attachments().size(), 1u);
      EXPECT_EQ(m.Attachments()[0].name, "pills.gif");
    }
  }
}

// A line that begins as a delimiter or its close but goes on with other text is text, whether
// GMime reads it or the plain walk behind GMime's limits; a close followed by blanks closes.
TEST(MailMessage, DelimitersWithTextBehindAreText) {
  const std::string lines = "--B--x\r\n--B-- -\r\n--Bx\r\n--B -\r\n";
  for (bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "behind the limit" : "read by GMime");
    std::string raw = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
    for (size_t i = 0; behind && i < MailMessage::kMaxParts; ++i) raw += "--B\r\nContent-Type: image/png\r\n\r\nx\r\n";
    raw += "--B\r\nContent-Type: text/plain\r\n\r\n" + lines + "--B\r\nContent-Type: image/gif; name=\"pills.gif\"\r\n\r\n"
           "R0lG\r\n--B-- \t\r\n--B\r\nContent-Type: image/gif; name=\"epilogue.gif\"\r\n\r\nR0lG\r\n";
    const MailMessage m(raw);
    EXPECT_EQ(m.Bounded(), behind);
    EXPECT_EQ(m.BodyPlainText(), lines.substr(0, lines.size() - 2));
    ASSERT_FALSE(m.Attachments().empty());
    EXPECT_EQ(m.Attachments().back().name, "pills.gif");
  }
}

// A limit reached inside a part leaves that part whole: it is read plainly from its delimiter,
// with the text behind the filler, and so is what follows it.
TEST(MailMessage, ALimitReachedInsideAPartLeavesThePartWhole) {
  std::string rulers;
  for (size_t i = 0; i <= MailMessage::kMaxDelimiterLines; ++i) rulers += "----------\r\n";
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "in a part of a part" : "in a part");
    const std::string text = "Content-Type: text/plain\r\n\r\n" + rulers + "buy now at the casino-royal";
    const std::string parts = nested ? "--B\r\nContent-Type: multipart/alternative; boundary=\"A\"\r\n\r\n--A\r\n" + text +
                                           "\r\n--A\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--A--\r\n"
                                     : "--B\r\n" + text + "\r\n";
    const MailMessage m("Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
                        "harmless\r\n" + parts + "--B\r\nContent-Type: image/gif; name=\"pills.gif\"\r\n\r\nR0lG\r\n--B--\r\n");
    EXPECT_TRUE(m.Bounded());
    EXPECT_EQ(m.BodyPlainText(), rulers + "buy now at the casino-royal");
    EXPECT_EQ(m.BodyHTML(), nested ? "<p>html</p>" : "");
    ASSERT_EQ(m.Attachments().size(), 1u);
    EXPECT_EQ(m.Attachments()[0].name, "pills.gif");
  }
}

namespace {

// What a reading gives the rating: the names, the text bodies and whether a limit was met.
std::string ReadingOf(const MailMessage& m) {
  std::string out = "plain '" + m.BodyPlainText() + "' html '" + m.BodyHTML() + "' enriched '" + m.BodyEnriched() + "'";
  for (const auto& a : m.Attachments()) out += " [" + a.contentType + " '" + a.name + "']";
  return out + (m.Bounded() ? " bounded" : "");
}

}  // namespace

// Every charset name GMime knows is read as GMime reads it, however it is written (its table,
// its forms of ISO and Windows names such as iso-10646 with anything behind it, the C library's
// names with characters it passes over, names no converter has), and nothing one message writes
// changes how a later one is read: drawn messages whose boundary, text type and picture name are
// written so read as GMime reads them and the same before and after the messages that spend
// whatever could be spent. Per message, a population drawn anew.
TEST(MailMessage, NoMessageChangesHowALaterOneIsRead) {
  constexpr uint32_t kDrawn = 300;
  std::vector<std::string> raws, before;
  for (uint32_t seed = 1; seed <= kDrawn; ++seed) {
    readings::Choices choices(seed);
    raws.push_back(readings::SpelledMessage(choices));
    before.push_back(ReadingOf(MailMessage(raws.back())));
    ASSERT_EQ(readings::FieldDifferences(raws.back()), "") << seed << ":\n" << raws.back();
  }
  // Spent twice, spelled anew: the second time holds nothing more, as the first held no more
  // than the converters the C library has.
  size_t held = 0;
  for (const char* round : {"a", "b"}) {
    held = MailMessage::CharsetNamesHeld();
    for (const std::string& spender : readings::CharsetSpenders(round)) {
      const MailMessage m(spender);
      EXPECT_FALSE(m.Attachments().empty());
    }
  }
  EXPECT_EQ(MailMessage::CharsetNamesHeld(), held);
  for (uint32_t i = 0; i < kDrawn; ++i) {
    EXPECT_EQ(ReadingOf(MailMessage(raws[i])), before[i]) << i + 1 << ":\n" << raws[i];
    EXPECT_EQ(readings::FieldDifferences(raws[i]), "") << i + 1;
  }
  // Messages read for the first time after the spenders, as GMime reads them.
  for (uint32_t seed = kDrawn + 1; seed <= 2 * kDrawn; ++seed) {
    readings::Choices choices(seed);
    const std::string raw = readings::SpelledMessage(choices);
    EXPECT_EQ(readings::FieldDifferences(raw), "") << seed << ":\n" << raw;
  }
  // Bytes that are no text in the charset named, where GMime reads them its own way: UTF-8 without
  // a converter (but under a name it does not take for UTF-8), x-unknown in the locale's charset,
  // a name no converter has as bytes of no charset.
  for (const char* charset : {"utf-8", "UTF8", "utf-8 ", "iso-ir-193", "utf-8,,", "x-unknown", "X-Unknown", "x-no-such"}) {
    for (const std::string bytes : {"ph\xFFoto.jpg", "ph\xC3oto.jpg", "\xF4\x90\x80\x80.jpg", "p\xE9.jpg"}) {
      for (const std::string& name : {"name=\"" + readings::Word(charset, 'Q', bytes) + "\"",
                                      "name*=" + std::string(charset) + "''" + Percent(bytes)}) {
        const std::string raw = TextAndPart("Content-Type: image/jpeg; " + name);
        EXPECT_EQ(readings::FieldDifferences(raw), "") << raw;
      }
    }
  }
  // GMime's own forms, spelled as no table of names holds them.
  const std::string ucs2 = readings::InCharset("photo.jpg", "UCS-2BE");
  for (const char* charset : {"iso-10646-zq", "ISO-10646-1", "iso10646-anything", "iso_10646", "iso-10646-late"}) {
    const MailMessage m(TextAndPart("Content-Type: image/jpeg; name=\"" + readings::Word(charset, 'B', ucs2) + "\""));
    ASSERT_EQ(m.Attachments().size(), 1u);
    EXPECT_EQ(m.Attachments()[0].name, "photo.jpg") << charset;
  }
}

// Where the rating reads a run of Base64 words one by one and GMime's decoder stops at the first
// "=", the rating reads the structure both ways: a part is text if either reading says so, a
// name is a picture's if either says so, and a boundary splits the parts either finds. Of drawn
// messages whose fields are written so, the rating hides nothing that GMime shows of the message
// as written.
TEST(MailMessage, WhereTheTwoReadingsOfWordsPartBothAreRead) {
  const char* const text = readings::PaddedMaker::kText;
  constexpr uint32_t kDrawn = 1000;
  size_t hiding = 0, parted = 0;
  for (uint32_t seed = 1; seed <= kDrawn; ++seed) {
    const std::string raw = readings::PaddedMaker(readings::Choices(seed)).Make();
    const std::string hidden = readings::Hidden(raw, text);
    if (!hidden.empty() && ++hiding <= 5) ADD_FAILURE() << seed << " hides " << hidden << ":\n" << raw;
    if (!readings::FieldDifferences(raw).empty()) ++parted;
  }
  EXPECT_EQ(hiding, 0u);
  // The draws part the two readings often.
  EXPECT_GT(parted, kDrawn / 5);
}

// However a charset's name is spelled (with characters the C library reads as options or passes
// over, "utf-8,," or "koi8-r/,"), GMime is given one name for each converter, and each word in such
// a name still reads as GMime reads it.
TEST(MailMessage, CharsetNamesHeldStayBounded) {
  const size_t held = MailMessage::CharsetNamesHeld();
  const char* const bases[] = {"utf-8",      "us-ascii",   "iso-8859-1", "iso-8859-2",   "iso-8859-3",   "iso-8859-4",
                               "iso-8859-5", "iso-8859-6", "iso-8859-7", "iso-8859-9",   "iso-8859-10",  "iso-8859-13",
                               "iso-8859-14", "iso-8859-15", "koi8-r",   "koi8-u",       "windows-1250", "windows-1251",
                               "windows-1252", "cp850"};
  std::vector<std::string> spellings;
  for (const char* base : bases) {
    for (size_t commas = 1; commas <= 40; ++commas) {
      spellings.push_back(base + std::string(commas, ','));
      spellings.push_back(std::string(base) + "/" + std::string(commas, ','));
    }
  }
  for (size_t i = 0; i < spellings.size(); i += 8) {
    const std::vector<std::string> batch(spellings.begin() + static_cast<std::ptrdiff_t>(i),
                                         spellings.begin() + static_cast<std::ptrdiff_t>(std::min(spellings.size(), i + 8)));
    const std::string raw = NamesInTurns(batch, batch.size());
    const MailMessage m(raw);
    ASSERT_EQ(m.Attachments().size(), batch.size());
    for (const auto& attachment : m.Attachments()) EXPECT_EQ(attachment.name, "abc.jpg") << batch[0];
    if (i % 200 == 0) {
      EXPECT_EQ(readings::FieldDifferences(raw), "") << batch[0];
    }
  }
  EXPECT_LE(MailMessage::CharsetNamesHeld() - held, std::size(bases));
}

TEST(MailMessage, TwentyMegabyteAttachment) {
  std::string raw =
      "From: a@example.org\r\nTo: b@example.net\r\nSubject: big\r\n"
      "Content-Type: multipart/mixed; boundary=\"BIG\"\r\n\r\n"
      "--BIG\r\nContent-Type: text/plain\r\n\r\nsee file\r\n"
      "--BIG\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string line = std::string(76, 'Q') + "\r\n";
  raw.reserve(21 * 1024 * 1024);
  while (raw.size() < 20u * 1024 * 1024) raw += line;
  raw += "--BIG--\r\n";
  MailMessage m(raw);
  EXPECT_EQ(m.HeaderCount(), 4u);
  EXPECT_EQ(m.BodyPlainText(), "see file");
  ASSERT_EQ(m.Attachments().size(), 1u);
  EXPECT_EQ(m.Attachments()[0].name, "big.bin");
}

TEST(MailMessage, ParsesOnManyThreadsAtOnce) {
  const std::string raw =
      "Subject: t\r\nContent-Type: multipart/alternative; boundary=X\r\n\r\n"
      "--X\r\nContent-Type: text/plain\r\n\r\np\r\n--X\r\nContent-Type: text/html\r\n\r\nh\r\n--X--\r\n";
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        MailMessage m(raw);
        if (m.BodyPlainText() == "p" && m.BodyHTML() == "h") ++good;
      }
    });
  threads.clear();
  EXPECT_EQ(good.load(), 400);
}

namespace {

// A part per name, each an attachment that names itself, inside one multipart.
std::string PartsMessage(size_t parts, const std::string& boundary = "B") {
  std::string raw = "Subject: parts\r\nContent-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
  for (size_t i = 1; i <= parts; ++i)
    raw += "--" + boundary + "\r\nContent-Type: application/octet-stream; name=\"a" + std::to_string(i) +
           "\"\r\n\r\nx\r\n";
  return raw + "--" + boundary + "--\r\n";
}

// Multiparts nested `levels` deep (the top one included), a text part at the bottom.
std::string NestedMessage(size_t levels) {
  std::string raw = "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
  for (size_t i = 1; i < levels; ++i)
    raw += "--b" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(i + 1) +
           "\"\r\n\r\n";
  return raw + "--b" + std::to_string(levels) + "\r\nContent-Type: text/plain\r\n\r\ndeepest\r\n";
}

// Messages forwarded inside each other `levels` deep, a text message innermost.
std::string ForwardedChain(size_t levels) {
  std::string raw;
  for (size_t i = 0; i < levels; ++i) raw += "Content-Type: message/rfc822\r\n\r\n";
  return raw + "Content-Type: text/plain\r\n\r\ninnermost\r\n";
}

}  // namespace

// GMime reads a bounded MIME structure; what lies behind its limits is read all the same,
// by the plain reading of the fields and delimiters: no number of parts, fields or lines put
// first hides the parts that follow.
TEST(MailMessage, StructurePastGMimesLimitsIsStillRead) {
  const size_t n = MailMessage::kMaxParts;
  struct Case {
    std::string name;
    std::string raw;
    size_t attachments;
    bool bounded;
  };
  std::string dashes = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n";
  for (size_t i = 0; i <= MailMessage::kMaxDelimiterLines; ++i) dashes += "-- \r\n";
  dashes += "--B\r\nContent-Type: image/gif; name=\"a1\"\r\n\r\nR0lG\r\n--B--\r\n";
  const Case cases[] = {
      {"parts up to the limit", PartsMessage(n), n, false},
      {"parts past the limit", PartsMessage(n + 40), n + 40, true},
      {"parts of an empty boundary", PartsMessage(n + 40, ""), n + 40, true},
      {"a part behind more dash lines than GMime is given", dashes, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MailMessage m(c.raw);
    EXPECT_EQ(m.Bounded(), c.bounded);
    ASSERT_EQ(m.Attachments().size(), c.attachments);
    EXPECT_EQ(m.Attachments().back().name, "a" + std::to_string(c.attachments));
    EXPECT_EQ(m.Attachments().back().contentType, c.name[0] == 'a' ? "image/gif" : "application/octet-stream");
  }

  // Behind the limit as before it, a text part disposed as an attachment is no text.
  std::string disposed = PartsMessage(n + 1);
  disposed.insert(disposed.size() - 7, "--B\r\nContent-Type: text/plain\r\n\r\nthe text\r\n--B\r\nContent-Type: text/plain; "
                                       "name=\"notes.txt\"\r\nContent-Disposition: attachment\r\n\r\nattached\r\n");
  const MailMessage behind(disposed);
  EXPECT_TRUE(behind.Bounded());
  EXPECT_EQ(behind.BodyPlainText(), "the text");
  EXPECT_EQ(behind.Attachments().back().name, "notes.txt");

  // Nesting: the bottom text is read at the deepest level allowed and not one level below; the
  // part that would open one level too many is read as if empty, and those around it as always.
  MailMessage deepest(NestedMessage(MailMessage::kMaxDepth));
  EXPECT_FALSE(deepest.Bounded());
  EXPECT_EQ(deepest.BodyPlainText(), "deepest\r\n");  // no closing delimiter: to the end
  for (size_t levels : {MailMessage::kMaxDepth + 1, size_t{20000}}) {
    SCOPED_TRACE(levels);
    MailMessage tooDeep(NestedMessage(levels));
    EXPECT_TRUE(tooDeep.Bounded());
    EXPECT_EQ(tooDeep.BodyPlainText(), "");
    const std::string nest = NestedMessage(levels);
    MailMessage after("Content-Type: multipart/mixed; boundary=\"t\"\r\n\r\n--t\r\n" + nest + "--t\r\n"
                      "Content-Type: text/html\r\n\r\nafter\r\n--t--\r\n");
    EXPECT_EQ(after.BodyHTML(), "after");
    EXPECT_EQ(after.BodyPlainText(), "");
  }

  // A part whose header block holds many fields is read as any other: GMime is given none of
  // them.
  for (size_t fields : {1000, 20000}) {
    std::string raw = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n\r\nfirst\r\n--B\r\n";
    for (size_t i = 0; i < fields; ++i) raw += "X-Field: v\r\n";
    MailMessage m(raw + "Content-Type: text/plain\r\n\r\nsecond\r\n--B\r\nContent-Type: image/gif; name=p.gif\r\n\r\n"
                        "R0lG\r\n--B--\r\n");
    EXPECT_EQ(m.BodyPlainText(), "second") << fields;
    ASSERT_EQ(m.Attachments().size(), 1u);
    EXPECT_EQ(m.Attachments()[0].name, "p.gif");
    EXPECT_FALSE(m.Bounded());
  }

  // Header fields past their limit are not listed; the body is still found behind them.
  for (size_t fields : {MailMessage::kMaxHeaders, MailMessage::kMaxHeaders + 3}) {
    std::string raw = "Subject: first\r\n";
    for (size_t i = 1; i < fields; ++i) raw += "X-F: " + std::to_string(i) + "\r\n\tfolded\r\n";
    MailMessage m(raw + "\r\nthe body\r\n");
    ASSERT_EQ(m.HeaderCount(), MailMessage::kMaxHeaders);
    EXPECT_EQ(m.HeaderValue(MailMessage::kMaxHeaders - 1), std::to_string(MailMessage::kMaxHeaders - 1) + " folded");
    EXPECT_EQ(m.Bounded(), fields > MailMessage::kMaxHeaders);
    EXPECT_EQ(m.BodyPlainText(), "the body\r\n");
  }

  // A forwarded message is one part, however deep the messages inside it nest.
  EXPECT_FALSE(MailMessage(ForwardedChain(MailMessage::kMaxDepth - 1)).Bounded());
  MailMessage chain(ForwardedChain(20000));
  EXPECT_FALSE(chain.Bounded());
  ASSERT_EQ(chain.Attachments().size(), 1u);
  EXPECT_EQ(chain.Attachments()[0].contentType, "message/rfc822");
}

// GMime's part limit is per part, at whatever level the part stands: the parts before the one
// being read when the limit is reached are GMime's, however deep in multiparts they are, and
// that part and every one behind it, inside its level and outside, are the plain walk's.
TEST(MailMessage, GMimeReadsEveryPartBeforeItsLimitAtEveryLevel) {
  const size_t leaves = MailMessage::kMaxParts + 20;
  for (size_t levels : {1, 2, 3, 6}) {
    SCOPED_TRACE(std::to_string(levels) + " levels");
    std::string raw = "Subject: nested\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n";
    for (size_t l = 1; l < levels; ++l)
      raw += "--b" + std::to_string(l) + "\r\nContent-Type: multipart/mixed; boundary=\"b" + std::to_string(l + 1) +
             "\"\r\n\r\n";
    for (size_t i = 1; i <= leaves; ++i)
      raw += "--b" + std::to_string(levels) + "\r\nContent-Type: application/octet-stream; name=a" +
             std::to_string(i) + "\r\n\r\nx\r\n";
    for (size_t l = levels; l > 1; --l) raw += "--b" + std::to_string(l) + "--\r\n";
    raw += "--b1\r\nContent-Type: image/gif; name=last.gif\r\n\r\nR0lG\r\n--b1--\r\n";

    MailMessage m;
    m.Source(raw, false, {.plainOnly = false, .listParts = true});
    EXPECT_TRUE(m.Bounded());
    ASSERT_EQ(m.Attachments().size(), leaves + 1);
    EXPECT_EQ(m.Attachments()[leaves - 1].name, "a" + std::to_string(leaves));
    EXPECT_EQ(m.Attachments().back().name, "last.gif");
    // Each multipart opened on the way down counts as a part before the leaves.
    const size_t byGMime = MailMessage::kMaxParts - (levels - 1);
    ASSERT_EQ(m.Parts().size(), leaves + 1);
    for (size_t i = 0; i < m.Parts().size(); ++i) ASSERT_EQ(m.Parts()[i].byGMime, i < byGMime) << "part " << i;
  }
}

// The fields read by name are found wherever they stand in the header: of each name past the
// limit the first and the last ones (as many as the trace reads), in message order.
TEST(MailMessage, FieldsReadByNameAreFoundPastTheHeaderLimit) {
  std::string raw = "From: first@example.org\r\n";
  for (size_t i = 1; i <= MailMessage::kMaxHeaders; ++i) raw += "X-F: " + std::to_string(i) + "\r\n";
  raw += "From: sender@example.org\r\nTo: me@home.org,\r\n other@home.org\r\nX-Late: no\r\nSubject: late\r\n";
  const size_t received = MailMessage::kKeptFirst + MailMessage::kKeptLast + 25;
  for (size_t i = 0; i < received; ++i) raw += "Received: from h" + std::to_string(i) + " by mx\r\n";
  raw += "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: image/gif; name=p.gif\r\n\r\nR0lG\r\n--B--\r\n";
  const MailMessage m(raw);
  EXPECT_TRUE(m.Bounded());
  EXPECT_EQ(m.Header("From"), "first@example.org");
  EXPECT_EQ(m.Header("To"), "me@home.org, other@home.org");
  EXPECT_EQ(m.Header("Subject"), "late");
  EXPECT_EQ(m.Header("X-Late"), "");
  std::vector<std::string> from, traces;
  for (const auto& h : m.Headers()) {
    if (h.name == "From") from.push_back(h.value);
    if (h.name == "Received") traces.push_back(h.value);
  }
  EXPECT_EQ(from, (std::vector<std::string>{"first@example.org", "sender@example.org"}));
  ASSERT_EQ(traces.size(), MailMessage::kKeptFirst + MailMessage::kKeptLast);
  EXPECT_EQ(traces.front(), "from h0 by mx");
  EXPECT_EQ(traces[MailMessage::kKeptFirst - 1], "from h" + std::to_string(MailMessage::kKeptFirst - 1) + " by mx");
  EXPECT_EQ(traces[MailMessage::kKeptFirst], "from h" + std::to_string(received - MailMessage::kKeptLast) + " by mx");
  EXPECT_EQ(traces.back(), "from h" + std::to_string(received - 1) + " by mx");
  ASSERT_EQ(m.Attachments().size(), 1u);
  EXPECT_EQ(m.Attachments()[0].name, "p.gif");
}

// A part that stands before GMime's end keeps its text exactly, and so does a part read behind
// it; a later body of the same type wins as always.
TEST(MailMessage, TextAroundGMimesEndIsKeptWhole) {
  std::string raw = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  for (size_t i = 1; i < MailMessage::kMaxParts; ++i) raw += "--B\r\nContent-Type: image/gif\r\n\r\nR0lG\r\n";
  raw += "--B\r\nContent-Type: text/plain\r\n\r\nlast read by GMime\r\nline two\r\n";
  raw += "--B\r\nContent-Type: image/gif\r\n\r\nR0lG\r\n";
  raw += "--B\r\nContent-Type: text/html\r\n\r\nread behind\r\nline two\r\n\r\n--B--\r\n";
  MailMessage m(raw);
  EXPECT_TRUE(m.Bounded());
  EXPECT_EQ(m.BodyPlainText(), "last read by GMime\r\nline two");
  EXPECT_EQ(m.BodyHTML(), "read behind\r\nline two\r\n");
  EXPECT_EQ(m.Attachments().size(), MailMessage::kMaxParts);
  EXPECT_EQ(m.Source(), raw);  // the text itself is not cut
  MailMessage later(raw.substr(0, raw.size() - 9) + "--B\r\nContent-Type: text/plain\r\n\r\nlater\r\n--B--\r\n");
  EXPECT_EQ(later.BodyPlainText(), "later");
}

// Lines that only look like delimiters (separators, signatures, a boundary's longer cousin)
// neither open parts nor cut the text of ordinary mail.
TEST(MailMessage, DashLinesOfOrdinaryTextAreNoParts) {
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "-- \r\n---------- Forwarded ----------\r\n--Bx\r\n";
  const std::string raw = "Content-Type: multipart/alternative; boundary=\"B\"\r\n\r\n--B\r\n"
                          "Content-Type: text/plain\r\n\r\n" +
                          text + "end\r\n--B\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--B--\r\n";
  MailMessage m(raw);
  EXPECT_FALSE(m.Bounded());
  EXPECT_EQ(m.BodyPlainText(), text + "end");
  EXPECT_EQ(m.BodyHTML(), "<p>h</p>");
}

// GMime and the plain reading behind its end read random structures as they are written:
// whatever forms the delimiters, fields and boundaries take (trailing blanks, folded and
// repeated Content-Type fields, boundaries that begin like others, look-alike lines), every
// part is read once, in order, on both sides of GMime's end (each part here is an attachment,
// an attached message or a multipart).
TEST(MailMessage, RandomStructuresAreReadWhole) {
  std::mt19937 random(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  size_t boundedRounds = 0;
  for (int round = 0; round < 30; ++round) {
    std::vector<std::string> open = {"b"};
    size_t made = 0;
    std::vector<std::string> leaves;  // the types of the parts that are no multipart
    std::string raw = "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n";
    for (int step = 0; step < 1200; ++step) {
      // A part of an outer level ends the levels inside it.
      const size_t level = pick(open.size());
      const std::string b = open[level];
      switch (pick(8)) {
        case 0:
        case 1:
          if (open.size() > 1) {
            raw += "--" + open.back() + (pick(2) ? "--\r\n" : "--  \r\n");
            open.pop_back();
          }
          break;
        case 2: {
          const std::string inner = b + std::to_string(pick(3));  // may begin like another
          raw += "--" + b + "\r\n" +
                 (pick(2) ? "Content-Type: multipart/mixed; boundary=\"" + inner + "\"\r\n"
                          : "content-type:  Multipart/Alternative;\r\n\tboundary=" + inner + "\r\n") +
                 (pick(2) ? "Content-Type: multipart/related; boundary=\"" + inner + "\"\r\n" : "") + "\r\n";
          open.resize(level + 1);
          if (open.size() < MailMessage::kMaxDepth - 2) open.push_back(inner);
          ++made;
          break;
        }
        case 3: raw += "--" + b + "x\r\n-- \r\n" + std::string(pick(3), '-') + "\r\n"; break;
        case 4:
          raw += "--" + b + "\r\nContent-Type: message/rfc822\r\n\r\nSubject: inner\r\n\r\nhi\r\n";
          open.resize(level + 1);
          leaves.push_back("message/rfc822");
          ++made;
          break;
        default:
          raw += "--" + b + (pick(2) ? " \t" : "") + "\r\nContent-Type: application/octet-stream; name=p\r\n\r\nx\r\n";
          open.resize(level + 1);
          leaves.push_back("application/octet-stream");
          ++made;
      }
    }
    MailMessage m(raw);
    std::vector<std::string> read;
    for (const auto& attachment : m.Attachments()) read.push_back(attachment.contentType);
    EXPECT_EQ(read, leaves) << round;
    if (m.Bounded()) ++boundedRounds;
    EXPECT_GT(made, MailMessage::kMaxParts);
  }
  EXPECT_GT(boundedRounds, 0u);
}

// Fields of many other Content- names, before and between them, crowd out none of the fields
// that give the structure.
TEST(MailMessage, ManyOtherContentFieldsHideNoStructure) {
  std::string others;
  for (int i = 0; i < 40; ++i) others += "Content-X" + std::to_string(i) + ": v\r\n";
  const std::string parts = "--B\r\nContent-Type: text/plain\r\n\r\nplain\r\n--B\r\nContent-Type: text/html\r\n\r\n"
                            "<p>h</p>\r\n--B--\r\n";
  MailMessage multipart("Subject: s\r\n" + others + "MIME-Version: 1.0\r\n" + others +
                        "Content-Type: multipart/alternative; boundary=\"B\"\r\n\r\n" + parts);
  EXPECT_EQ(multipart.BodyPlainText(), "plain");
  EXPECT_EQ(multipart.BodyHTML(), "<p>h</p>");
  MailMessage attached("Subject: s\r\n" + others + "Content-Type: image/gif; name=\"a.gif\"\r\n" + others +
                       "Content-Disposition: attachment\r\n\r\nR0lG\r\n");
  ASSERT_EQ(attached.Attachments().size(), 1u);
  EXPECT_EQ(attached.Attachments()[0].contentType, "image/gif");
  EXPECT_EQ(attached.BodyPlainText(), "");
  MailMessage disposed("Subject: s\r\n" + others + "Content-Type: text/plain\r\n" + others +
                       "Content-Disposition: attachment\r\n\r\ntext\r\n");
  EXPECT_EQ(disposed.Attachments().size(), 1u);
  EXPECT_EQ(disposed.BodyPlainText(), "");
}

namespace {

// `parts` text parts and attachments, each part's header block with `extra` fields among the
// ones that tell what it is.
std::string PartsWithFields(size_t parts, size_t extra) {
  std::string raw = "Subject: fields\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n";
  auto fields = [&](size_t part) {
    std::string out;
    for (size_t i = 0; i < extra; ++i) out += "X-Field-" + std::to_string(i) + ": part " + std::to_string(part) + "\r\n";
    return out;
  };
  for (size_t p = 0; p < parts; ++p) {
    if (p % 3 == 2) {
      raw += "--B\r\n" + fields(p) + "Content-Type: application/octet-stream\r\n" + fields(p) +
             "Content-Disposition: attachment;\r\n filename=\"f" + std::to_string(p) + ".bin\"\r\n" + fields(p) +
             "\r\nQUJD\r\n";
    } else {
      raw += "--B\r\n" + fields(p) + "Content-Type: text/" + (p % 3 ? "html" : "plain") + "\r\n" + fields(p) +
             "\r\nbody " + std::to_string(p) + "\r\n";
    }
  }
  return raw + "--B--\r\n";
}

}  // namespace

// The fields of a part that tell nothing of its structure change nothing that is read: the
// same bodies and attachments as without them, however many there are.
TEST(MailMessage, OtherFieldsOfPartsChangeNothingRead) {
  const MailMessage plain(PartsWithFields(MailMessage::kMaxParts, 0));
  for (size_t extra : {1u, 40u, 300u}) {
    SCOPED_TRACE(extra);
    const MailMessage m(PartsWithFields(MailMessage::kMaxParts, extra));
    EXPECT_FALSE(m.Bounded());
    EXPECT_EQ(m.BodyPlainText(), plain.BodyPlainText());
    EXPECT_EQ(m.BodyHTML(), plain.BodyHTML());
    ASSERT_EQ(m.Attachments().size(), plain.Attachments().size());
    for (size_t i = 0; i < m.Attachments().size(); ++i) {
      EXPECT_EQ(m.Attachments()[i].name, plain.Attachments()[i].name);
      EXPECT_EQ(m.Attachments()[i].contentType, plain.Attachments()[i].contentType);
    }
  }
  EXPECT_EQ(plain.Attachments().back().name, "f" + std::to_string(MailMessage::kMaxParts - 1) + ".bin");

  // A line that is no field is passed over, before the fields that tell the structure and
  // after them (as GMime reads it).
  const MailMessage early(
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nX-A: 1\r\nContent-Type: text/html\r\nX-B: 2\r\n"
      "no field here\r\nX-C: 3\r\n\r\nthe text\r\n--B\r\nX-A: 1\r\nnot one either\r\nContent-Type: text/plain\r\n"
      "X-B: 2\r\n\r\nplain\r\n--B--\r\n");
  EXPECT_EQ(early.BodyHTML(), "the text");
  EXPECT_EQ(early.BodyPlainText(), "plain");
}

// A header block with two Content-Type fields is read by one of them: a line that the other
// one's boundary would start is text, and so are the field-like lines behind it.
TEST(MailMessage, ASecondContentTypeHidesNoText) {
  const MailMessage top(
      "Content-Type: multipart/mixed; boundary=\"B\"\r\nContent-Type: multipart/mixed; boundary=\"C\"\r\n\r\n"
      "--C\r\nContent-Type: text/plain\r\n\r\nhello\r\n--B\r\nNote: still text\r\n\r\n--C--\r\n");
  EXPECT_EQ(top.BodyPlainText(), "hello\r\n--B\r\nNote: still text\r\n");
  const MailMessage part(
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: multipart/alternative; "
      "boundary=\"C\"\r\nContent-Type: text/plain\r\n\r\nfirst\r\n--C\r\nNote: still text\r\n folded\r\n\r\n--B--\r\n");
  EXPECT_EQ(part.BodyPlainText(), "first\r\n--C\r\nNote: still text\r\n folded\r\n");
}

// A field that tells the structure and is longer than any real one is read as any other (GMime
// is given none as written), the message's own Content-Type as well; only the rating's reading
// of the message's Content-Type leaves it out.
TEST(MailMessage, OverlongStructuralFieldsAreRead) {
  const std::string padding(MailMessage::kMaxStructuralField, 'x');
  const std::string parts = "--B\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--B\r\nContent-Type: image/gif; "
                            "name=\"p.gif\"\r\n\r\nR0lG\r\n--B--\r\n";
  for (const std::string& field : {"Content-Type: multipart/alternative; boundary=\"B\"; x=\"" + padding + "\"",
                                   "Content-Type: multipart/alternative; boundary=\"B\"\r\nContent-Disposition: inline; "
                                   "x=\"" + padding + "\""}) {
    SCOPED_TRACE(field.substr(0, 60));
    const MailMessage top("Subject: s\r\n" + field + "\r\n\r\n" + parts);
    EXPECT_FALSE(top.Bounded());
    EXPECT_EQ(top.BodyHTML(), "<p>h</p>");
    EXPECT_EQ(top.BodyPlainText(), "");
    ASSERT_EQ(top.Attachments().size(), 1u);
    EXPECT_EQ(top.Attachments()[0].name, "p.gif");
  }
  const MailMessage single("Subject: s\r\nContent-Type: image/gif; x=\"" + padding + "\"; name=\"p.gif\"\r\n\r\nR0lG\r\n");
  ASSERT_EQ(single.Attachments().size(), 1u);
  EXPECT_EQ(single.Attachments()[0].name, "p.gif");
  EXPECT_EQ(single.StructuralHeader("Content-Type"), "");

  // The last Content-Type is the message's own, whatever comes before it.
  const MailMessage later("Subject: s\r\nContent-Type: text/plain; x=\"" + padding +
                          "\"\r\nContent-Type: multipart/alternative; boundary=\"B\"\r\n\r\n" + parts);
  EXPECT_FALSE(later.Bounded());
  EXPECT_EQ(later.StructuralHeader("Content-Type"), "multipart/alternative; boundary=\"B\"");
  EXPECT_EQ(later.BodyHTML(), "<p>h</p>");

  const MailMessage part("Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: image/gif;\r\n"
                         " name=\"" + padding + ".gif\"\r\n\r\nR0lG\r\n--B\r\nContent-Type: text/plain\r\n\r\nafter\r\n--B--\r\n");
  EXPECT_FALSE(part.Bounded());
  ASSERT_EQ(part.Attachments().size(), 1u);
  EXPECT_EQ(part.Attachments()[0].name, padding + ".gif");
  EXPECT_EQ(part.BodyPlainText(), "after");

  // Many such fields in a message.
  const std::string name(MailMessage::kMaxStructuralField / 2, 'n');
  const size_t fit = 7;
  std::string raw = "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\ntext\r\n";
  for (size_t i = 0; i < fit + 3; ++i)
    raw += "--B\r\nContent-Type: image/gif; name=\"" + std::to_string(i) + name + "\"\r\n\r\nR0lG\r\n";
  const MailMessage many(raw + "--B\r\nContent-Type: text/plain\r\n\r\nlast text\r\n--B--\r\n");
  EXPECT_FALSE(many.Bounded());
  ASSERT_EQ(many.Attachments().size(), fit + 3);
  EXPECT_EQ(many.Attachments()[fit - 1].name, std::to_string(fit - 1) + name);
  EXPECT_EQ(many.Attachments().back().name, std::to_string(fit + 2) + name);
  EXPECT_EQ(many.BodyPlainText(), "last text");

  // Ordinary parts, more than the total holds: the text part before them stays the text.
  std::string photos = "Content-Type: multipart/related; boundary=\"B\"\r\n\r\n--B\r\nContent-Type: text/plain\r\n\r\n"
                       "the photos\r\n";
  for (size_t i = 0; i < MailMessage::kMaxParts - 1; ++i) {
    const std::string file = "\"photo" + std::to_string(i) + ".jpg\"";
    photos += "--B\r\nContent-Type: image/jpeg; name=" + file + "\r\nContent-Disposition: inline; filename=" + file +
              ";\r\n\tcreation-date=\"Tue, 15 Dec 2026 06:13:18 GMT\";\r\n\tmodification-date=\"Tue, 15 Dec 2026 "
              "06:13:18 GMT\"\r\nContent-ID: <photo" + std::to_string(i) + "@example.org>\r\n"
              "Content-Transfer-Encoding: base64\r\n\r\n/9j/4AAQ\r\n";
  }
  const MailMessage album(photos + "--B--\r\n");
  EXPECT_EQ(album.BodyPlainText(), "the photos");
  ASSERT_EQ(album.Attachments().size(), MailMessage::kMaxParts - 1);
  for (size_t i = 0; i < album.Attachments().size(); ++i) {
    EXPECT_EQ(album.Attachments()[i].contentType, "image/jpeg");
    EXPECT_EQ(album.Attachments()[i].name, "photo" + std::to_string(i) + ".jpg");
  }
}

// Where GMime and the plain walk meet, they agree: every message that reaches no limit gives
// both the same parts, from a table of structures that two readers may take apart and from
// random ones written in the same ways.
TEST(MailMessage, TheTwoReadingsOfAStructureAgree) {
  const std::string pic = "Content-Type: image/gif; name=\"p.gif\"\r\n\r\nR0lG\r\n";
  const std::string text = "Content-Type: text/plain\r\n\r\ntext\r\n";
  auto multipart = [](const std::string& parameter) {
    return "Subject: s\r\nContent-Type: multipart/mixed; " + parameter + "\r\n\r\n";
  };
  const struct {
    const char* name;
    std::string raw;
  } cases[] = {
      {"boundaries that begin like others",
       multipart("boundary=B") + "--B\r\nContent-Type: multipart/alternative; boundary=B1\r\n\r\n--B1\r\n" + text +
           "--B12\r\n--B1--\r\n--B\r\n" + pic + "--B--\r\n"},
      {"an inner boundary that is the outer close",
       multipart("boundary=B") + "--B\r\nContent-Type: multipart/alternative; boundary=\"B--\"\r\n\r\n--B--\r\n" + text +
           "--B----\r\n--B\r\n" + pic + "--B--\r\n"},
      {"an inner boundary that is the outer one",
       multipart("boundary=B") + "--B\r\nContent-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\n" + text +
           "--B--\r\n--B\r\n" + pic + "--B--\r\n"},
      {"lines that begin like a close", multipart("boundary=B") + "--B\r\n" + text + "--B--x\r\n--B-- -\r\n--B \t\r\n" +
                                              pic + "--B--\t \r\n--B\r\n" + text},
      {"an attached message whose boundary is the outer one",
       multipart("boundary=B") + "--B\r\nContent-Type: message/rfc822\r\n\r\nSubject: in\r\nContent-Type: multipart/"
           "mixed; boundary=B\r\n\r\n--B\r\n" + text + "--B--\r\nafter\r\n--B\r\n" + pic + "--B--\r\n"},
      {"a digest's parts without a type",
       "Subject: s\r\nContent-Type: multipart/digest; boundary=D\r\n\r\n--D\r\n\r\nSubject: one\r\nContent-Type: "
       "multipart/mixed; boundary=D\r\n\r\n--D\r\n" + text + "--D--\r\n--D\r\n" + pic + "--D--\r\n"},
      {"a delivery report that holds what a header holds",
       multipart("boundary=B") + "--B\r\nContent-Type: message/delivery-status\r\n\r\nContent-Type: multipart/mixed; "
           "boundary=B\r\n\r\n--B\r\n" + pic + "--B--\r\n"},
      {"header blocks that a delimiter ends",
       multipart("boundary=B") + "--B\r\nContent-Type: text/html\r\n--B\r\nContent-Type: multipart/alternative; "
           "boundary=C\r\n--C\r\n" + text + "--C--\r\n--B\r\nContent-Type: message/rfc822\r\n--B\r\n" + pic + "--B--\r\n"},
      {"a header block with lines that are no fields",
       multipart("boundary=B") + "--B\r\n--C\r\nno field\r\n continued\r\nContent-Type: text/html\r\n\r\n<p>h</p>\r\n--B\r\n" + pic +
           "--B--\r\n"},
      {"folded and encoded Content-Type fields",
       multipart("\r\n boundary*0=\"B\";\r\n\tboundary*1*=us-ascii''%3D%3F") + "--B=?\r\ncontent-type :\r\n  TEXT/HTML;\r\n"
           " charset=\"=?utf-8?q?x?=\"\r\n\r\n<p>h</p>\r\n--B=?\r\nContent-Type: image/gif;\r\n name*0*=utf-8''p%C3%B6;"
           " name*1=\".gif\"\r\n\r\nR0lG\r\n--B=?--\r\n"},
      {"an empty boundary", multipart("boundary=\"\"") + "--\r\n" + text + "--\r\n" + pic + "----\r\n"},
      {"a part without content before one read plainly",
       multipart("boundary=B") + "--B\r\nContent-Type: text/html\r\n--B\r\nContent-Type: multipart/mixed; boundary=\"=?x?q?"
           "y\"\r\n\r\n--=?x?q?y\r\n" + text + "--=?x?q?y--\r\n--B--\r\n"},
      {"a delimiter that ends the message", multipart("boundary=B") + "--B\r\n" + text + "--B"},
      {"text disposed as an attachment",
       multipart("boundary=B") + "--B\r\nContent-Type: text/plain; name=notes.txt\r\nContent-Disposition: attachment\r\n"
           "\r\nnotes\r\n--B\r\n" + text + "--B--\r\n"},
  };
  for (const auto& c : cases) {
    for (const char* eol : {"\r\n", "\n", "\r"}) {
      std::string raw;
      for (size_t i = 0; i < c.raw.size(); ++i) {
        if (c.raw.compare(i, 2, "\r\n") == 0) {
          raw += eol;
          ++i;
        } else {
          raw += c.raw[i];
        }
      }
      EXPECT_EQ(readings::Differences(raw), std::optional<std::string>("")) << c.name;
    }
  }

  size_t compared = 0, split = 0;
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    const std::string raw = readings::StructureMaker(readings::Choices(seed)).Make();
    const std::optional<std::string> differences = readings::Differences(raw);
    if (!differences) continue;
    ++compared;
    EXPECT_EQ(*differences, "") << "structure " << seed << ":\n" << raw;
    MailMessage plain;
    plain.Source(raw, false, {.plainOnly = true, .listParts = true});
    if (plain.Parts().size() > 1) ++split;
  }
  EXPECT_GT(compared, 2900u);
  // Most are read as several parts: the structures are compared, not one body each.
  EXPECT_GT(split, compared / 2);
}

// A multipart's Content-Type is read as GMime reads it: comments and folds around its
// parameters and in them hide no part, of a boundary given twice, plain and in RFC 2231 form,
// the first stands, and a boundary written as encoded words (Q or B, quoted or not, one or two
// words, in one piece or two) is what they say. The picture behind each is found, and the text
// beside it.
TEST(MailMessage, ABoundaryIsReadAsGMimeReadsItsField) {
  const struct {
    std::string parameters;
    std::string boundary;  // the delimiters' text
  } cases[] = {
      {";(c) boundary=\"B\"", "B"},
      {"; (x)boundary=\"B\"", "B"},
      {"; boundary=(x)\"B\"", "B"},
      {"; boundary (c) = \"B\" (d); charset=x", "B"},
      {";\r\n (a (nested) b) boundary=B", "B"},
      {"; boundary=\"A\"; boundary*=us-ascii''Z", "A"},
      {"; boundary=\"A\"; boundary*0=Z; boundary*1=Y", "A"},
      {"; boundary*=us-ascii''Z; boundary=\"A\"", "Z"},
      {"; boundary*0=Z; boundary=\"A\"; boundary*1=Y", "ZY"},
      {"; boundary=A; boundary=Z", "A"},
      {" junk; boundary=\"B\"", "B"},
      {"; boundary=\"a\r\n\tb\"", "a\tb"},
      // Written as RFC 2047 words, which GMime decodes in the field before it reads it.
      {"; boundary=\"=?us-ascii?Q?BB?=\"", "BB"},
      {"; boundary==?us-ascii?Q?BB?=", "BB"},
      {"; boundary=\"=?us-ascii?B?QkI=?=\"", "BB"},
      {"; boundary==?us-ascii?b?QkI=?=", "BB"},
      {"; boundary=\"=?us-ascii?Q?B?= =?us-ascii?B?Qg==?=\"", "BB"},
      {"; boundary=\"=?us-ascii?Q?B?=\r\n =?utf-8?Q?B?=\"", "BB"},
      {"; boundary*0=\"=?us-ascii?Q?B?=\"; boundary*1==?us-ascii?B?Qg==?=", "BB"},
      {"; boundary*=\"=?us-ascii?Q?BB?=\"", "BB"},
      {"; boundary*=us-ascii''=?us-ascii?Q?B=25?=42", "BB"},
      {"; boundary=\"=?us-ascii?Q?a=3Fb=20c?=\"", "a?b c"},
      {"; boundary=\"=?us-ascii?Q?=3D=3Fus-ascii=3FQ=3FBB=3F=3D?=\"", "BB"},
      {"; x=\"=?us-ascii?Q?=22=3B_boundary=3D=22BB?=\"; boundary=A", "BB"},
  };
  for (const auto& c : cases) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(c.parameters + (nested ? ", in a part" : ""));
      std::string raw = "Subject: s\r\nContent-Type: multipart/mixed" + c.parameters + "\r\n\r\n--" + c.boundary +
                        "\r\nContent-Type: text/plain\r\n\r\nbuy now\r\n--" + c.boundary +
                        "\r\nContent-Type: image/gif; name=\"pills.gif\"\r\n\r\nR0lG\r\n--" + c.boundary + "--\r\n";
      if (nested) {
        raw = "Subject: s\r\nContent-Type: multipart/mixed; boundary=outer\r\n\r\n--outer\r\n" +
              raw.substr(raw.find("Content-Type:")) + "--outer--\r\n";
      }
      const MailMessage m(raw);
      EXPECT_EQ(m.BodyPlainText(), "buy now");
      ASSERT_EQ(m.Attachments().size(), 1u);
      EXPECT_EQ(m.Attachments()[0].name, "pills.gif");
      EXPECT_EQ(readings::FieldDifferences(raw), "");
    }
  }
}

// GMime decodes the RFC 2047 words of a Content-Type or Content-Disposition before it takes the
// field apart, and those of a plain parameter value once more: a name written as words, in any
// parameter form, is read as they say (a boundary: ABoundaryIsReadAsGMimeReadsItsField), and so
// is a word whose text ends a value and begins another parameter. Per part: the picture each
// part's fields name is found with GMime's name, and the text beside it, in the message's own
// header and in a part's.
TEST(MailMessage, EncodedWordsAreReadWhereGMimeReadsThem) {
  const struct {
    const char* fields;
    const char* name;
  } named[] = {
      {"Content-Type: image/jpeg; name*0=\"=?utf-8?B?cGhvdG8uanBn?=\"", "photo.jpg"},
      {"Content-Type: image/jpeg; name*0==?utf-8?B?cGhvdG8uanBn?=", "photo.jpg"},
      {"Content-Type: image/jpeg\r\nContent-Disposition: attachment; filename*0=\"=?utf-8?B?cGhvdG8uanBn?=\"",
       "photo.jpg"},
      {"Content-Type: image/jpeg\r\nContent-Disposition: attachment; filename*=\"=?utf-8?B?cGhvdG8uanBn?=\"",
       "photo.jpg"},
      {"Content-Type: image/jpeg; name*=utf-8''=?utf-8?B?cGhvdG8uanBn?=", "photo.jpg"},
      {"Content-Type: image/jpeg; name*0*=utf-8''=?us-ascii?Q?photo=2Ejpg?=", "photo.jpg"},
      {"Content-Type: image/jpeg; name*0=\"=?utf-8?Q?photo?=\";\r\n name*1=\"=?utf-8?Q?=2Ejpg?=\"", "photo.jpg"},
      {"Content-Type: image/jpeg; name*1=\"=?utf-8?B?LmpwZw==?=\"; name*0==?utf-8?Q?ph?=", "ph.jpg"},
      {"Content-Type: image/jpeg; name*0=\"=?utf-8?Q?ph?=\"; name*1*=%6Fto; name*2==?iso-8859-1?B?LmpwZw==?=",
       "photo.jpg"},
      {"Content-Type: image/jpeg; name=\"=?utf-8?Q?=3D=3Futf-8=3FQ=3Fphoto=2Ejpg=3F=3D?=\"", "photo.jpg"},
      {"Content-Type: image/jpeg; x=\"=?utf-8?Q?=22=3B_name=3D=22photo.jpg?=\"", "photo.jpg"},
      {"Content-Type: image/jpeg; name=\"readme.txt\"; =?utf-8?Q?name=3D=22photo.jpg=22?=", "readme.txt"},
      {"Content-Type: =?us-ascii?Q?image/jpeg?=; name=photo.jpg", "photo.jpg"},
      {"Content-Type: text/plain; name=photo.jpg\r\nContent-Disposition: =?us-ascii?Q?attachment?=", "photo.jpg"},
      {"Content-Type: image/jpeg; name=\"=?utf-8?Q?p?= =?iso-8859-1?Q?h?=\r\n\t=?utf-8?B?b3RvLmpwZw==?=\"",
       "photo.jpg"},
      // A "=?" that begins no word: the search goes on behind the "?" that ends its charset.
      {"Content-Type: image/jpeg; name=\"=?x =?utf-8?Q?photo.jpg?=\"", "=?x =?utf-8?Q?photo.jpg?="},
      {"Content-Type: image/jpeg; name=\"=?x?=?utf-8?Q?photo.jpg?=\"", "=?x?photo.jpg"},
      {"Content-Type: image/jpeg; name=\"=?*en?Q?photo.jpg?=\"", "=?*en?Q?photo.jpg?="},
      // A word of no charset is text to its end: a "=?" inside it begins nothing.
      {"Content-Type: image/jpeg; name=\"=?*_?B?eSk=?= x =?utf-8?Q?photo.jpg?=\"", "=?*_?B?eSk=?= x photo.jpg"},
      {"Content-Type: image/jpeg; name=\"=??Q?a=?= x =?utf-8?Q?photo.jpg?=\"", "=??Q?a=?= x photo.jpg"},
      // GMime's two names of UCS-2 (iso-10646-1 by its table, iso-10646-x by its form of ISO
      // names): two texts, however alike they convert; one name in two letter cases: one text.
      {"Content-Type: image/jpeg; name=\"=?iso-10646-1?Q?=00p=00h=00?= =?iso-10646-x?Q?o=00t=00o?=\"",
       "ph\xE6\xBC\x80\xE7\x90\x80"},
      {"Content-Type: image/jpeg; name=\"=?iso-10646-1?Q?=00p=00h=00?= =?ISO-10646-1?Q?o=00t=00o?=.jpg\"", "photo.jpg"},
      // A padded Base64 word and one in another charset: two texts.
      {"Content-Type: image/jpeg; name=\"=?utf-8?B?cGhvdA==?= =?iso-8859-1?B?6S5qcGc=?=\"", "phot\xC3\xA9.jpg"},
      // An RFC 2231 value that names no charset.
      {"Content-Type: image/jpeg; name*=''%E9", "\xE9"},
      // A word whose text leaves its quoted string open, a backslash at its end.
      {"Content-Type: image/jpeg; name=\"=?utf-8?Q?photo.jpg=5C?=", "\"photo.jpg\\"},
  };
  for (const auto& c : named) {
    SCOPED_TRACE(c.fields);
    const std::string raw = "Subject: s\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
                            "Content-Type: text/plain\r\n\r\nbuy now\r\n--B\r\n" + std::string(c.fields) +
                            "\r\n\r\nR0lG\r\n--B--\r\n";
    const MailMessage m(raw);
    EXPECT_EQ(m.BodyPlainText(), "buy now");
    ASSERT_EQ(m.Attachments().size(), 1u);
    EXPECT_EQ(m.Attachments()[0].name, c.name);
    EXPECT_EQ(readings::FieldDifferences(raw), "");
    const MailMessage whole("Subject: s\r\n" + std::string(c.fields) + "\r\n\r\nR0lG\r\n");
    ASSERT_EQ(whole.Attachments().size(), 1u);
    EXPECT_EQ(whole.Attachments()[0].name, c.name);
  }

  // GMime's parser builds a part by its type as written, before its words are decoded (one it
  // cannot read as one without a type: in a digest, a message), and names the part's type by the
  // decoded field.
  const std::string inner = "Subject: inner\r\nContent-Type: multipart/mixed; boundary=C\r\n\r\n--C\r\n"
                            "Content-Type: image/gif; name=p.gif\r\n\r\nR0lG\r\n--C--\r\n";
  for (const std::string& part : {"Content-Type: =?us-ascii?Q?message/rfc822?=\r\n\r\n" + inner,
                                  "Content-Type: =?us-ascii?Q?multipart/mixed?=; boundary=C\r\n\r\n" + inner,
                                  "Content-Type: multipart/mix=?us-ascii?Q?ed?=; boundary=C\r\n\r\n" + inner}) {
    for (const char* type : {"multipart/mixed", "multipart/digest"}) {
      const std::string raw = "Subject: s\r\nContent-Type: " + std::string(type) + "; boundary=B\r\n\r\n--B\r\n" + part +
                              "--B\r\n" + "Content-Type: junk\r\n\r\n" + inner + "--B--\r\n";
      EXPECT_EQ(readings::FieldDifferences(raw), "") << raw;
    }
  }
}

// Where the rating's reading of the fields and GMime's own meet, they agree: the parts GMime
// reads of the message as written (types, dispositions, names, contents) are the rating's, from
// a table of fields written in the forms that parted them and from random ones in every form
// the grammar allows.
TEST(MailMessage, TheFieldsAreReadAsGMimeReadsThem) {
  const std::string parts = "\r\n--B\r\nContent-Type: text/plain\r\n\r\ntext\r\n--B\r\n";
  const char* const cases[] = {
      "Content-Type: multipart/mixed;(c) boundary=\"B\"",
      "Content-Type: multipart/mixed; x; boundary=\"B\"",
      "Content-Type: multipart/mixed; ; boundary=\"B\"",
      "Content-Type: multipart/mixed \"x;y\"; boundary=B",
      "Content-Type: multipart/mixed (x;y); boundary=B",
      "Content-Type: multipart/mixed; boundary=\"A\" junk; boundary=B",
      "Content-Type: multipart/mixed; boundary*=B%; x=1",
      "Content-Type: multipart/mixed; boundary*=x'B",
      "Content-Type: multipart/mixed; boundary*1=B; boundary*0*=us-ascii''",
      "Content-Type: text; boundary=B",
  };
  for (const char* field : cases) {
    const std::string raw = "Subject: s\r\n" + std::string(field) + "\r\n" + parts +
                            "Content-Type: image/gif;(c) name=x.gif; name*=utf-8''pills.gif\r\nContent-Disposition: "
                            "attachment (c); filename=a.gif\r\n\r\nR0lG\r\n--B--\r\n";
    EXPECT_EQ(readings::FieldDifferences(raw), "") << field;
  }

  size_t withParts = 0;
  const uint32_t messages = 4000;
  for (uint32_t seed = 1; seed <= messages; ++seed) {
    const std::string raw = readings::FieldMaker(readings::Choices(seed)).Make();
    const std::string difference = readings::FieldDifferences(raw);
    ASSERT_EQ(difference, "") << "fields " << seed << ":\n" << raw;
    if (!readings::GMimeLeaves(raw).empty()) ++withParts;
  }
  // Most messages are split on the boundary their body is written with.
  EXPECT_GT(withParts, messages / 3);
}

// The public mail corpus (tools/corpus/fetch_corpus.py lays it out) is read alike by both:
// it runs when BRISKO_CORPUS names the corpus folder, and is skipped otherwise.
TEST(MailMessage, TheCorpusIsReadAlikeByBoth) {
  const char* corpus = std::getenv("BRISKO_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "BRISKO_CORPUS does not name the corpus folder";
  size_t messages = 0, compared = 0, multipart = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
    if (!entry.is_regular_file() || entry.path().extension() != ".eml") continue;
    ++messages;
    const std::string raw = ReadFixture(entry.path());
    const std::optional<std::string> differences = readings::Differences(raw);
    if (!differences) continue;
    ++compared;
    if (MailMessage(raw).Header("Content-Type").find("ultipart") != std::string::npos) ++multipart;
    EXPECT_EQ(*differences, "") << entry.path();
  }
  EXPECT_GT(messages, 0u);
  std::printf("%zu messages, %zu read without a limit and compared (%zu multipart)\n", messages, compared, multipart);
}

// A part's type and whether it is disposed as an attachment are read as GMime reads them, on
// random values of the fields (blanks and comments around the type and subtype, specials,
// quotes, bytes above ASCII): a multipart is one, whatever its subtype.
TEST(MailMessage, TypesAndDispositionsAreReadAsGMimeReadsThem) {
  g_mime_init();
  std::mt19937 random(5);
  const std::string marks = "aAtTxX/  \t()\"\\=?@.+-_0\x80\xE9:,<>[]{}*'\x01";
  const char* const words[] = {"text", "plain", "html", "multipart", "mixed", "message", "rfc822", "attachment", "/"};
  for (int n = 0; n < 20000; ++n) {
    std::string value;
    for (size_t k = 0, length = random() % 12; k < length; ++k)
      value += random() % 3 ? std::string(words[random() % std::size(words)]) : std::string(1, marks[random() % marks.size()]);
    GMimeContentType* type = g_mime_content_type_parse(nullptr, value.c_str());
    const std::string media = g_mime_content_type_get_media_type(type), sub = g_mime_content_type_get_media_subtype(type);
    g_object_unref(type);
    std::string expected = media.empty() || sub.empty() ? "application/octet-stream" : text::Lower(media + "/" + sub);
    GMimeContentDisposition* disposition = g_mime_content_disposition_parse(nullptr, value.c_str());
    const bool attachment = g_mime_content_disposition_is_attachment(disposition);
    g_object_unref(disposition);

    MailMessage typed, disposed;
    typed.Source("Content-Type: " + value + "\r\n\r\nx\r\n", false, {.plainOnly = false, .listParts = true});
    disposed.Source("Content-Disposition: " + value + "\r\n\r\nx\r\n", false, {.plainOnly = false, .listParts = true});
    // A multipart without its boundary has no part.
    EXPECT_EQ(typed.Parts().empty() ? "multipart" : typed.Parts()[0].contentType,
              expected.starts_with("multipart/") ? "multipart" : expected)
        << value;
    ASSERT_EQ(disposed.Parts().size(), 1u);
    EXPECT_EQ(disposed.Parts()[0].attachment, attachment) << value;
  }
}

// A message read without being kept: the same reading, no copy of its text.
TEST(MailMessage, ReadWithoutKeepingTheText) {
  const std::string raw = PartsWithFields(6, 2);
  MailMessage kept(raw);
  MailMessage read;
  read.Source(raw, false);
  EXPECT_EQ(kept.Source(), raw);
  EXPECT_EQ(read.Source(), "");
  EXPECT_EQ(read.HeaderCount(), kept.HeaderCount());
  EXPECT_EQ(read.BodyPlainText(), kept.BodyPlainText());
  EXPECT_EQ(read.Attachments().size(), kept.Attachments().size());
}
