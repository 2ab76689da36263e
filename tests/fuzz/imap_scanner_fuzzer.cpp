// Cuts arbitrary bytes into IMAP responses, in two pieces and whole, with a literal limit that
// makes large responses pass in pieces, and reads the FETCH items of each response: the same
// bytes come out either way, and every position stays inside its response. An item taken out
// of a response as its pieces come leaves the rest of it byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "relay/ImapFetch.h"
#include "relay/ImapScanner.h"

namespace {

void CheckItems(const ImapResponse& r) {
  auto items = ParseFetchItems(r);
  if (!items) return;
  size_t last = 0;
  for (const ImapFetchItem& item : *items) {
    if (item.nameStart < last || item.valueStart < item.nameStart || item.valueEnd < item.valueStart ||
        item.valueEnd > r.text.size())
      std::abort();
    if (item.literal >= static_cast<int>(r.literals.size())) std::abort();
    last = item.valueEnd;
  }
}

// What passes of `text` with every copy of one item taken out is the text without some runs
// of its bytes.
void CheckCut(std::string_view text, const std::string& name) {
  ImapItemCut cut(name);
  std::string out;
  cut.Feed(text.substr(0, text.size() / 2), out);
  cut.Feed(text.substr(text.size() / 2), out);
  size_t at = 0;
  for (char c : out) {
    at = text.find(c, at);
    if (at == std::string_view::npos) std::abort();
    ++at;
  }
}

// Every byte handed out, in order; literals checked against the text (the first piece of a
// response that passes records them up to the one too long, whose data may run on past it).
std::string Scan(std::string_view input, size_t cut, size_t limit) {
  ImapResponseScanner scanner;
  scanner.SetLiteralLimit(limit);
  std::string out, passing;
  for (std::string_view piece : {input.substr(0, cut), input.substr(cut)}) {
    scanner.Feed(piece);
    while (auto r = scanner.Next()) {
      for (size_t i = 0; i < r->literals.size(); ++i) {
        const ImapLiteral& l = r->literals[i];
        const bool last = r->passing && i + 1 == r->literals.size();
        if ((!last && l.data + l.length > r->text.size()) || r->text[l.announce] != '{') std::abort();
      }
      if (!r->passing) {
        CheckItems(*r);
        if (auto items = ParseFetchItems(*r); items && !items->empty()) CheckCut(r->text, items->back().name);
      }
      if (auto partial = scanner.Partial()) {
        if (auto items = ParseFetchHead(partial->text, partial->literals))
          for (const ImapFetchItem& item : *items)
            if (item.valueEnd > partial->text.size()) std::abort();
      }
      out += r->text;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t limit = data[0] < 128 ? SIZE_MAX : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t cut = input.empty() ? 0 : data[1] % (input.size() + 1);
  const std::string whole = Scan(input, input.size(), limit);
  if (Scan(input, cut, limit) != whole) std::abort();
  if (input.substr(0, whole.size()) != whole) std::abort();

  ImapClientReader client;
  client.Feed(input.substr(0, cut));
  std::string pieces;
  while (auto p = client.Next()) pieces += p->text;
  client.Feed(input.substr(cut));
  while (auto p = client.Next()) pieces += p->text;
  if (input.substr(0, pieces.size()) != pieces) std::abort();
  return 0;
}
