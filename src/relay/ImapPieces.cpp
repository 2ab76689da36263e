#include "relay/ImapPieces.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "rating/modRatingLines.h"

using namespace imaprelay;

namespace {

// The relay's own requests for whole messages go out in batches that hold at most about this
// much, so that a partial fetch of many messages does not hold them all at once.
constexpr int64_t kOwnBatchBytes = int64_t{64} << 20;

std::atomic<size_t> g_keptLayoutBytes{ImapPieces::kKeptLayoutBytes};

// The origin of a partial item's name ("BODY[]<300>"), -1 for a name without one.
int64_t OriginOf(const std::string& name) {
  const size_t open = name.find('<');
  if (open == std::string::npos || name.back() != '>') return -1;
  return Number(std::string_view(name).substr(open + 1, name.size() - open - 2));
}

}  // namespace

void ImapPieces::SetKeptLayoutBytes(size_t bytes) { g_keptLayoutBytes.store(bytes); }

size_t ImapPieces::KeptLayoutBytes() { return g_keptLayoutBytes.load(); }

// ---------------------------------------------------------------------------------------
// Requests

std::string ImapPieces::AdjustRequest(const std::string& request, bool bodyStartAlong) {
  if (request.find('<') == std::string::npos) return request;  // most requests
  const auto fetch = ParseUidFetch(request);
  if (!fetch || fetch->partials.empty()) return request;
  const int64_t limit = m_session.HoldLimit(true);  // the pieces asked depend on it
  size_t ignored = 0;
  const std::string tag = FirstToken(request, ignored);
  // Of one message whose layout is known the server is asked for exactly the bytes a piece is
  // made of; else for bytes that hold it whatever the layout turns out to be.
  const bool one = fetch->uids.size() == 1 && fetch->uids[0].first == fetch->uids[0].second &&
                   fetch->uids[0].first != kImapNumberMost;
  const int64_t read = ReadBytes(limit);
  std::vector<TextEdit> edits;
  for (const ImapPartialItem& item : fetch->partials) {
    // The sections the relay rates fetched whole: the message, and its header with PEEK.
    const bool header = item.section == "HEADER";
    if (!item.section.empty() && !(header && item.peek)) continue;
    const int64_t key = one ? Key(fetch->uids[0].first, header) : -1;
    const std::optional<RatedLayout> known = one ? Layout(key) : std::nullopt;
    // Past where rating lines can reach, a piece is the server's bytes, the section rated or not
    // (a section under the threshold, rated, ends before it).
    const bool beyond = item.origin >= limit + modRatingLines::kRatingBytes;
    // Of many messages none rated yet, each section is asked from its start so that its
    // response holds it whole (or shows it is over the threshold): each is rated as it comes.
    // Once some are rated and kept, the pieces of those are asked as their layouts need, and
    // the relay fetches the others itself, each alone (a later pass over more messages than
    // the session keeps, or over new ones).
    const bool fromStart = !one && item.origin + item.count <= limit && (!header || bodyStartAlong) &&
                           !AnyKnown(fetch->uids, header);
    // The relay holds the section itself: the server is asked what the client asks.
    const RatedLayout::Source sent =
        beyond ? RatedLayout::Source{item.origin, item.count}
        : known && KeptSection(key) != nullptr ? RatedLayout::Source{item.origin, item.count}
        : known            ? known->SourceOf(item.origin, item.count)
        : fromStart        ? RatedLayout::Source{0, read}
                           : RatedLayout::Widened(item.origin, item.count, read, header ? 0 : read);
    Fetch noted{tag, header, fetch->uids, item.origin, item.count, sent.origin, sent.count};
    noted.withBody = fromStart && header;
    noted.beyondRating = beyond;
    m_partials.push_back(std::move(noted));
    if (sent.origin == item.origin && sent.count == item.count) continue;
    Trace("Adjust Fragment Request <" + std::to_string(item.origin) + "." + std::to_string(item.count) + "> to <" +
          std::to_string(sent.origin) + "." + std::to_string(sent.count) + ">");
    edits.push_back({item.originStart, item.originLength, std::to_string(sent.origin)});
    edits.push_back({item.countStart, item.countLength, std::to_string(sent.count)});
  }
  return edits.empty() ? request : ApplyEdits(request, std::move(edits));
}

bool ImapPieces::NeedsOwnRequests(size_t from) const {
  for (size_t i = from; i < m_partials.size(); ++i) {
    const Fetch& fetch = m_partials[i];
    const bool one = fetch.uids.size() == 1 && fetch.uids[0].first == fetch.uids[0].second;
    const bool known = one && Layout(Key(fetch.uids[0].first, fetch.header)).has_value();
    // A section asked from its start comes whole, or shows it is over the threshold.
    const bool fromStart = fetch.sent == 0 && (!fetch.header || fetch.withBody);
    if (!known && !fromStart && !fetch.beyondRating) return true;
  }
  return false;
}

bool ImapPieces::WantsBodyStart(size_t from) const {
  return std::any_of(m_partials.begin() + static_cast<std::ptrdiff_t>(std::min(from, m_partials.size())),
                     m_partials.end(), [](const Fetch& f) { return f.withBody; });
}

int64_t ImapPieces::AskedBytes(const std::string& name, int64_t uid) const {
  const bool header = name.starts_with("BODY[HEADER]<");
  if (!header && !name.starts_with("BODY[]<")) return -1;
  const int64_t origin = OriginOf(name);
  int64_t most = -1;
  for (const Fetch& fetch : m_partials) {
    if (fetch.header != header || fetch.sent != origin || !UidSetHolds(fetch.uids, uid)) continue;
    if (!fetch.Changed()) return -1;  // the client's own request: its answer is the server's
    most = std::max(most, fetch.sentCount);
  }
  return most;
}

bool ImapPieces::Answers(const std::string& name, int64_t uid) const {
  const bool header = name.starts_with("BODY[HEADER]<");
  if (!header && !name.starts_with("BODY[]<")) return false;
  const int64_t origin = OriginOf(name);
  return std::any_of(m_partials.begin(), m_partials.end(), [&](const Fetch& fetch) {
    return fetch.header == header && fetch.sent == origin && UidSetHolds(fetch.uids, uid);
  });
}

int64_t ImapPieces::LeastAsked() const {
  int64_t least = -1;
  for (const Fetch& fetch : m_partials)
    if (fetch.Changed() && (least < 0 || fetch.sentCount < least)) least = fetch.sentCount;
  return least;
}

bool ImapPieces::AnyKnown(const ImapUidSet& uids, bool header) const {
  // Each UID of a range looked up, or each layout against a range longer than they are many.
  for (const auto& [low, high] : uids) {
    if (high - low >= static_cast<int64_t>(m_layouts.Count())) {
      const bool any = m_layouts.AnyKey([&, low = low, high = high](int64_t key) {
        return (key % 2 == 1) == header && key / 2 >= low && key / 2 <= high;
      });
      if (any) return true;
      continue;
    }
    for (int64_t uid = low; uid <= high; ++uid)
      if (m_layouts.Has(Key(uid, header))) return true;
  }
  return false;
}

std::optional<RatedLayout> ImapPieces::Layout(int64_t key) const {
  if (KeptSection(key) != nullptr && !m_layouts.Has(key)) return m_kept.layout;
  return m_layouts.Find(key);
}

bool ImapPieces::UnderWay(int64_t key) const {
  return std::any_of(m_partials.begin(), m_partials.end(), [&](const Fetch& fetch) {
    return fetch.header == (key % 2 == 1) && UidSetHolds(fetch.uids, key / 2);
  });
}

void ImapPieces::Completed(const std::string& tag) {
  std::erase_if(m_partials, [&](const Fetch& p) { return p.tag == tag; });
}

void ImapPieces::Remember(int64_t uid, bool header, const RatedLayout& layout) {
  // Room is made by the oldest, never by one whose piece a fetch under way still asks, nor for
  // one learned again: a pass over more messages than are kept keeps those it has, and learns
  // only the others again.
  m_layouts.Remember(Key(uid, header), layout, [this](int64_t key) { return UnderWay(key); });
}

void ImapPieces::NoteSelectedMailbox(const std::string& request) {
  size_t next = 0;
  FirstToken(request, next);  // the tag
  FirstToken(request, next);  // the command
  std::string mailbox = request.substr(next);
  while (!mailbox.empty() && (mailbox.back() == '\n' || mailbox.back() == '\r')) mailbox.pop_back();
  const bool literal = !mailbox.empty() && mailbox.back() == '}';
  if (literal || mailbox != m_strSelectedMailbox) {
    m_layouts.Clear();
    m_kept = {};
  }
  m_strSelectedMailbox = literal ? std::string() : mailbox;
}

// ---------------------------------------------------------------------------------------
// Answers

std::vector<ImapPieces::Piece> ImapPieces::PiecesOf(const ImapResponse& response, size_t index) const {
  std::vector<Piece> pieces;
  if (m_partials.empty() || !response.IsUntagged()) return pieces;
  auto items = ParseFetchItems(response);
  if (!items) return pieces;
  const int64_t uid = UIDOf(response, *items);
  if (uid < 0) return pieces;
  const ImapFetchItem* size = FindFetchItem(*items, "RFC822.SIZE");
  std::vector<bool> used(m_partials.size(), false);
  for (const auto& item : *items) {
    const bool header = item.name.starts_with("BODY[HEADER]<");
    if (!header && !item.name.starts_with("BODY[]<")) continue;
    const int64_t origin = OriginOf(item.name);
    // The oldest partial fetch under way that this piece answers; a piece the server sends
    // again answers the same fetch again, and is cut the same way.
    size_t match = m_partials.size();
    for (size_t i = 0; i < m_partials.size(); ++i) {
      const Fetch& fetch = m_partials[i];
      if (fetch.header != header || fetch.sent != origin || !UidSetHolds(fetch.uids, uid)) continue;
      if (match == m_partials.size()) match = i;
      if (used[i]) continue;
      match = i;
      break;
    }
    if (match < m_partials.size()) {
      const Fetch& fetch = m_partials[match];
      used[match] = true;
      Piece piece;
      piece.response = index;
      piece.uid = uid;
      piece.fetch = fetch;
      piece.originStart = response.text.find('<', item.nameStart) + 1;
      piece.originLength = response.text.find('>', piece.originStart) - piece.originStart;
      piece.valueStart = item.valueStart;
      piece.valueEnd = item.valueEnd;
      piece.literal = item.literal >= 0;
      if (piece.literal) {
        piece.bytes = LiteralOf(response, item.literal);
      } else {
        piece.quoted = QuotedValue(ValueOf(response, item));
      }
      if (size != nullptr) {
        piece.size = Number(ValueOf(response, *size));
        piece.sizeStart = size->valueStart;
        piece.sizeEnd = size->valueEnd;
      }
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

bool ImapPieces::Covers(const RatedLayout& layout, const Piece& piece) {
  const RatedLayout::Source source = layout.SourceOf(piece.fetch.asked, piece.fetch.count);
  const int64_t got = static_cast<int64_t>(piece.Data().size());
  // The server's bytes reach from where the piece starts to where it ends, or to the
  // message's end (the server sent fewer than asked).
  return piece.fetch.sent <= source.origin &&
         (piece.fetch.sent + got >= source.origin + source.count || got < piece.fetch.sentCount);
}

bool ImapPieces::HoldsMessage(const Piece& piece) const {
  const int64_t got = static_cast<int64_t>(piece.Data().size());
  const Fetch& fetch = piece.fetch;
  if (fetch.sent != 0 || (fetch.header && !(fetch.withBody && piece.bodyCame))) return false;
  return got < fetch.sentCount || got == piece.size || got > m_session.HoldLimit(false);
}

bool ImapPieces::Ready(const std::vector<Piece>& pieces) const {
  for (const auto& piece : pieces) {
    const int64_t key = Key(piece.uid, piece.fetch.header);
    if (piece.fetch.beyondRating) continue;
    const std::optional<RatedLayout> layout = Layout(key);
    if (!layout ? !HoldsMessage(piece) : !Covers(*layout, piece) && KeptSection(key) == nullptr)
      return false;
  }
  return true;
}

const std::string* ImapPieces::KeptSection(int64_t key) const {
  return !m_kept.section.empty() && m_kept.key == key ? &m_kept.section : nullptr;
}

void ImapPieces::MakeLayouts(const std::vector<Piece>& pieces, Cuts& cuts) {
  const int64_t limit = m_session.HoldLimit(false);
  std::map<int64_t, LayoutJob> jobs;  // by key, in UID order
  bool keptNeeded = false;            // a piece is cut from the section kept
  for (const auto& piece : pieces) {
    const int64_t key = Key(piece.uid, piece.fetch.header);
    auto known = cuts.layouts.find(key);
    if (known == cuts.layouts.end()) {
      if (auto kept = Layout(key)) known = cuts.layouts.emplace(key, std::move(*kept)).first;
    }
    if (known == cuts.layouts.end() && piece.fetch.beyondRating) continue;  // cut as the server sent it
    if (known != cuts.layouts.end()) {
      // Made already; the server's bytes may not reach back far enough for this piece (past
      // where rating lines can reach, a rated message has ended: there is nothing to cut).
      if (!piece.fetch.beyondRating && !Covers(known->second, piece) && cuts.sections.count(key) == 0) {
        if (KeptSection(key) != nullptr) {
          keptNeeded = true;
          continue;
        }
        LayoutJob& job = jobs[key];
        job.uid = piece.uid;
        job.header = piece.fetch.header;
        job.known = job.keepSource = true;
      }
      continue;
    }
    LayoutJob& job = jobs[key];
    job.uid = piece.uid;
    job.header = piece.fetch.header;
    const int64_t got = static_cast<int64_t>(piece.Data().size());
    if (!job.haveContent && HoldsMessage(piece)) {
      // A piece from the start, asked up to the size threshold, holds the whole section, or
      // fills the threshold: the section is over it.
      // (The header of a message over the threshold passes unrated, as the message does.)
      const bool whole = piece.fetch.header ? WholeHeader(got, piece.fetch.sentCount, limit)
                                            : got <= limit && (got < piece.fetch.sentCount || got == piece.size);
      if (whole && piece.size <= limit) {
        job.content = std::string(piece.Data());
        job.body = piece.bodyStart;
        job.haveContent = true;
      } else {
        job.unrated = true;
      }
    } else if (piece.size > limit) {
      job.unrated = true;  // as the whole message passes
    }
    // Asked from the origin itself (an answer that could pass unheld): the rated piece may
    // need bytes from before it.
    if (piece.fetch.sent > std::max<int64_t>(piece.fetch.asked - modRatingLines::kRatingBytes, 0))
      job.keepSource = true;
  }
  if (jobs.empty()) return;
  std::vector<LayoutJob*> order;
  for (auto& [key, job] : jobs) order.push_back(&job);
  FetchSections(order, keptNeeded, cuts);
}

void ImapPieces::FetchSections(std::vector<LayoutJob*>& order, bool keptNeeded, Cuts& cuts) {
  // The sections the relay fetches itself, in batches that hold a bounded amount.
  const int64_t limit = m_session.HoldLimit(false);
  const int64_t read = ReadBytes(limit);
  const int64_t bodyBytes = std::min(kBodyPieceBytes, limit);
  const int64_t perBatch = std::max<int64_t>(1, kOwnBatchBytes / std::max<int64_t>(limit, 1));
  for (size_t from = 0; from < order.size();) {
    std::vector<OwnFetch> requests;
    std::vector<LayoutJob*> asked;
    size_t next = from;
    for (; next < order.size() && static_cast<int64_t>(asked.size()) < perBatch; ++next) {
      LayoutJob& job = *order[next];
      if (job.haveContent || job.unrated) continue;
      if (limit < 1) {
        job.unrated = true;  // every literal passes: nothing is rated
        continue;
      }
      const std::string piece = "<0." + std::to_string(read) + ">";
      if (job.header)
        requests.push_back({job.uid, "(BODY.PEEK[HEADER]" + piece + " BODY.PEEK[TEXT]<0." + std::to_string(bodyBytes) + ">)",
                            "Requesting the header of a piece "});
      else
        requests.push_back({job.uid, "(RFC822.SIZE BODY.PEEK[]" + piece + ")", "Requesting the message of a piece "});
      asked.push_back(&job);
    }
    // Each section is rated as its answer comes, and its bytes are let go once a later one has
    // come, unless a piece is cut from them: the last may be the section kept. The sections of
    // a batch are never held all at once.
    std::optional<size_t> last;  // of the asked with their section, the last in order
    const auto letGo = [&](size_t i) {
      LayoutJob& job = *asked[i];
      if (!job.rated || job.keepSource) return;
      job.content.clear();
      job.content.shrink_to_fit();
    };
    m_session.FetchSections(requests, read, bodyBytes, [&](size_t i) {
      TakeAnswer(*asked[i], requests[i], read, limit);
      if (!asked[i]->haveContent) return;
      if (last && *last > i) return letGo(i);
      if (last) letGo(*last);
      last = i;
    });
    // Not to be had: its pieces pass as the server sends them.
    for (LayoutJob* job : asked)
      if (!job->haveContent) job->unrated = true;
    for (size_t i = from; i < next; ++i) {
      LayoutJob& job = *order[i];
      const int64_t key = Key(job.uid, job.header);
      if (!job.known) {
        const RatedLayout layout = job.rated          ? *job.rated
                                   : job.haveContent ? m_session.RateSection(job.content, job.body)
                                                     : RatedLayout();
        if (!job.haveContent) Trace("Pieces of UID " + std::to_string(job.uid) + " pass unrated.");
        cuts.layouts[key] = layout;
        Remember(job.uid, job.header, layout);
      }
      // The section is kept for the pieces still to come: they are asked of the server as the
      // client asks them, so that the server sees the same requests as without the relay.
      if (job.haveContent && job.keepSource) cuts.sections[key] = job.content;
      // The section kept so far stays at hand for the pieces of this answer cut from it.
      if (job.haveContent && keptNeeded && m_kept.key != key) {
        cuts.sections.emplace(m_kept.key, std::move(m_kept.section));
        keptNeeded = false;
      }
      if (job.haveContent) m_kept = {key, std::move(job.content), cuts.layouts[key]};
      job.content.clear();
      job.content.shrink_to_fit();
    }
    from = next;
  }
}

void ImapPieces::TakeAnswer(LayoutJob& job, OwnFetch& answer, int64_t read, int64_t limit) {
  const std::string name = job.header ? "BODY[HEADER]<0>" : "BODY[]<0>";
  const auto data = answer.data.find(name);
  if (!answer.answered || data == answer.data.end()) return;
  const int64_t length = static_cast<int64_t>(data->second.size());
  // A section that runs past the threshold is over it; a message that is not the size its
  // answer tells is not to be had.
  if (job.header ? !WholeHeader(length, read, limit) : length > limit || (answer.size >= 0 && answer.size != length)) {
    job.unrated = true;
    answer.data.clear();
    return;
  }
  job.content = std::move(data->second);
  job.haveContent = true;
  if (job.header) {
    const auto body = answer.data.find("BODY[TEXT]<0>");
    if (body != answer.data.end()) job.body = std::move(body->second);
  }
  answer.data.clear();
  if (!job.known) job.rated = m_session.RateSection(job.content, job.body);
}

bool ImapPieces::Edits(const Piece& piece, Cuts& cuts, std::vector<TextEdit>& edits) {
  const int64_t key = Key(piece.uid, piece.fetch.header);
  const bool known = cuts.layouts.count(key) != 0;
  const RatedLayout& layout = cuts.layouts[key];
  const auto section = cuts.sections.find(key);
  const std::string* source = section != cuts.sections.end() ? &section->second : KeptSection(key);
  const Fetch& fetch = piece.fetch;
  const std::string_view data = piece.Data();
  const std::string rated = source != nullptr ? layout.Piece(*source, 0, fetch.asked, fetch.count)
                                              : layout.Piece(data, fetch.sent, fetch.asked, fetch.count);
  if (fetch.sent != fetch.asked)
    edits.push_back({piece.originStart, piece.originLength, std::to_string(fetch.asked)});
  if (!piece.literal || rated != data) {
    Trace("Piece <" + std::to_string(fetch.asked) + "." + std::to_string(fetch.count) + "> of UID " +
          std::to_string(piece.uid) + " cut from <" + std::to_string(fetch.sent) + "." + std::to_string(fetch.sentCount) +
          ">: {" + std::to_string(data.size()) + "} to {" + std::to_string(rated.size()) + "}");
    edits.push_back({piece.valueStart, piece.valueEnd - piece.valueStart,
                     "{" + std::to_string(rated.size()) + "}\r\n" + rated});
  }
  // A piece past the rating's reach tells the size of the message as the whole fetch gives it.
  if (!known && piece.fetch.beyondRating) return piece.size >= 0 && piece.size <= m_session.HoldLimit(false);
  return !layout.rating.empty();
}
