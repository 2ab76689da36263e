/*
 * Finds contact files and turns their text into cards holding e-mail addresses. ReadAddressBook
 * gathers the files of a location and hands each content to ParseVCards, which joins folded lines,
 * splits each at its colon and unescapes the EMAIL values. Nothing is kept between calls. A file
 * that cannot be read ends the whole read, so a caller gets either the full list or a reason.
 */
#include "core/modVCard.h"

#include <algorithm>
#include <cstdint>

#include "platform/Environment.h"
#include "platform/Folders.h"
#include "platform/Text.h"

namespace modVCard {
namespace fs = std::filesystem;
namespace {

// Splits the text into logical lines: a line break followed by a blank or a tab continues
// the line before it (the break and that one character are dropped).
std::vector<std::string> UnfoldedLines(std::string_view text) {
  // A UTF-8 byte order mark would otherwise stick to the first name, "BEGIN" would not match, and
  // the first card would be lost.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<std::string> lines;
  std::string current;
  bool haveLine = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find_first_of("\r\n", pos);
    std::string_view segment = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (haveLine && !segment.empty() && (segment[0] == ' ' || segment[0] == '\t')) {
      current.append(segment.substr(1));
    } else {
      if (haveLine) lines.push_back(std::move(current));
      current.assign(segment);
      haveLine = true;
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
    // CR LF counts as one break. Taken as two, it would put an empty line before each
    // continuation, which would then be joined to that empty line.
    if (text[end] == '\r' && pos < text.size() && text[pos] == '\n') ++pos;
  }
  if (haveLine) lines.push_back(std::move(current));
  return lines;
}

// RFC 6350 text value escapes: \\ \, \; \n \N.
std::string Unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && i + 1 < value.size()) {
      char next = value[i + 1];
      if (next == 'n' || next == 'N') {
        out += '\n';
        ++i;
        continue;
      }
      // Before any other character the backslash is kept, as is one that ends the value.
      if (next == '\\' || next == ',' || next == ';') {
        out += next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

struct ContentLine {
  std::string name;  // without its group, upper case
  std::string value;
};

// name *(";" param) ":" value, with an optional "group." before the name; a colon inside a
// quoted parameter value does not end the parameters.
std::optional<ContentLine> ParseLine(std::string_view line) {
  bool quoted = false;
  size_t colon = std::string_view::npos;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) {
      colon = i;
      break;
    }
  }
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view head = line.substr(0, colon);
  // Parameters are cut off before the group is looked for, so a dot in a parameter value does no
  // harm: "item1.EMAIL;X=a.b" gives "EMAIL".
  std::string_view name = head.substr(0, head.find(';'));
  if (size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  return ContentLine{text::Upper(text::Trim(name)), std::string(line.substr(colon + 1))};
}

std::vector<fs::path> VcfFilesBelow(const fs::path& folder, std::error_code& ec) {
  std::vector<fs::path> files;
  // An error ends the loop and stays in `ec`, by which the caller tells a failed walk from a
  // folder without files.
  for (fs::recursive_directory_iterator it(folder, fs::directory_options::follow_directory_symlink, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && text::EndsWith(it->path().filename().string(), ".vcf")) files.push_back(it->path());
  }
  // Directory iteration has no fixed order; sorting makes the order of the cards repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

fs::path AddressBookLocation() {
  if (auto book = platform::env::AddressBook()) return *book;
  auto base = platform::ApplicationSupportFolder();
  return base ? *base / "Brisko" / "contacts" : fs::path();
}

std::vector<Card> ParseVCards(std::string_view text) {
  std::vector<Card> cards;
  int depth = 0;  // cards nested in a card (old AGENT values) add nothing of their own
  for (const std::string& raw : UnfoldedLines(text)) {
    auto line = ParseLine(raw);
    if (!line) continue;
    std::string value = text::Trim(line->value);
    if (line->name == "BEGIN" && text::Equal(value, "VCARD")) {
      // Only the outermost BEGIN adds a card. A nested one raises depth to 2, which shuts out its
      // EMAIL lines until its END.
      if (depth++ == 0) cards.emplace_back();
    } else if (line->name == "END" && text::Equal(value, "VCARD")) {
      // A stray END is ignored; a negative depth would keep the next BEGIN from opening a card.
      if (depth > 0) --depth;
    } else if (line->name == "EMAIL" && depth == 1) {
      // At depth 1 a card has been added, so back() is valid.
      cards.back().emails.push_back(Unescape(line->value));
    }
  }
  return cards;
}

std::optional<std::vector<Card>> ReadAddressBook(const fs::path& location, std::string* error) {
  auto fail = [&](const std::string& reason) -> std::optional<std::vector<Card>> {
    if (error != nullptr) *error = reason;
    return std::nullopt;
  };
  std::error_code ec;
  std::vector<fs::path> files;
  if (location.empty()) return fail("No address book: there is no Application Support folder");
  if (fs::is_directory(location, ec)) {
    files = VcfFilesBelow(location, ec);
    if (ec) return fail("Cannot read the address book " + location.string() + ": " + ec.message());
  } else if (fs::exists(location, ec)) {
    // A single file is taken whatever its extension; the .vcf filter applies to folders only.
    files.push_back(location);
  } else {
    return fail("No address book at " + location.string());
  }
  std::vector<Card> cards;
  for (const fs::path& file : files) {
    std::string why;
    const auto content = platform::ReadFile(file, SIZE_MAX, &why);
    if (!content) return fail("Cannot read the address book file " + file.string() + ": " + why);
    for (Card& card : ParseVCards(*content)) cards.push_back(std::move(card));
  }
  // A folder without .vcf files gives an empty list, not a failure.
  return cards;
}

}  // namespace modVCard
