#pragma once
// The IMAP relay's order rule: which answers the relay awaits from the server, and which of the
// client's commands wait for them.
// - A rated request's answer is awaited until its completion (by its tag).
// - A rated request whose answers may need requests of the relay's own holds the client's next
//   commands back until it completes, so that the relay's requests follow it at once and no
//   answer to another command has to be held meanwhile.
// - A SELECT or EXAMINE waits for the answers of the rated fetches (messages of the mailbox
//   they were asked in, which the relay may have to fetch); a piece of the text waits for the
//   answers of header requests with the body's start asked along, and a header request for
//   those of pieces of the text: their answers name both BODY[TEXT]<0>, so one waits for the
//   other.
// A server that falls silent releases what waits (GiveUp).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "relay/ImapScanner.h"

class ImapOrder {
 public:
  // What a waiting command waits for.
  enum class Awaited { Fetches, BodyStarts, TextPieces };

  // Fetch answers still awaited: true adds one, false takes one away (never below 0).
  bool ExpectingFetch() const { return m_nExpectingFetch > 0; }
  void ExpectingFetch(bool value);

  // A request went to the server: rated (its answer awaited), holding the client, with the
  // body's start asked along, asking for a piece of the text.
  void Rated(const std::string& tag);
  void HoldsClient(const std::string& tag) { m_holdTags.push_back(tag); }
  void BodyStartAsked(const std::string& tag) { m_bodyStartTags.push_back(tag); }
  void TextPieceAsked(const std::string& tag) { m_textPieceTags.push_back(tag); }

  bool FetchesAwaited() const { return !m_fetchTags.empty(); }
  bool BodyStartsAwaited() const { return !m_bodyStartTags.empty(); }
  bool TextPiecesAwaited() const { return !m_textPieceTags.empty(); }
  // Whether the tagged response of `tag` completes a rated request.
  bool Completes(const std::string& tag) const;
  // It did: its answer is awaited no longer, and once the relay's own requests for it are
  // answered (Released) the client's commands go on.
  void FetchCompleted(const std::string& tag);
  void Released(const std::string& tag);
  // Any command's tagged response: its body's start and pieces of the text are no longer awaited.
  void Completed(const std::string& tag);

  // What a client command must wait for now, if anything.
  std::optional<Awaited> MustWait(bool selects, bool textPiece, bool header) const;
  void Defer(ImapClientPiece&& piece, Awaited awaited);
  // The command that waited, once nothing holds it.
  std::optional<ImapClientPiece> TakeDeferred();
  bool HasDeferred() const { return m_deferred.has_value(); }
  // Whether the client's commands wait now.
  bool HoldingClient() const;
  // The server fell silent: nothing waits for it any longer.
  void GiveUp();

 private:
  bool DeferralStands() const;

  int32_t m_nExpectingFetch = 0;
  std::vector<std::string> m_fetchTags;      // rated requests whose completion is awaited
  std::vector<std::string> m_holdTags;       // rated requests that hold the client's commands
  std::vector<std::string> m_bodyStartTags;  // header requests with the body's start asked along
  std::vector<std::string> m_textPieceTags;  // client commands that ask for a piece of the text
  std::optional<ImapClientPiece> m_deferred;
  Awaited m_deferredFor = Awaited::Fetches;
  bool m_bDeferralOver = false;  // the server fell silent: it waits no longer
};
