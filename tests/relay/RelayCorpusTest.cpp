// The public mail corpus (tools/corpus/fetch_corpus.py lays it out) through both relays to real
// clients (imaplib, poplib) from Dovecot: every message arrives as the server holds it but for
// the rating lines in its header, whole and in pieces of 500, 8,192 and 20,000 bytes however
// the client moves on, and both relays rate the same bytes. It takes minutes: it runs when
// BRISKO_CORPUS names the corpus folder, and is skipped otherwise.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Folders.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/clsMessageMoverPOP.h"
#include "relay/clsServerSocket.h"
#include "support/Dovecot.h"
#include "support/ImapPeers.h"
#include "support/Pop3Peers.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;

namespace {

using testsupport::RunCommand;

std::string Read(const fs::path& file) { return platform::ReadFile(file).value_or(""); }

// Runs the real clients' script; its output, or what failed.
std::string Fetch(const std::string& kind, int port, const fs::path& folder, const std::string& more = "") {
  return RunCommand("timeout 3600 python3 " + std::string(BRISKO_SOURCE_DIR) + "/tests/relay/relay_corpus.py " + kind +
                    " 127.0.0.1 " + std::to_string(port) + " test secret " + folder.string() + " " + more +
                    " 2>&1; echo exit $?");
}

// What a relay delivered against what the server holds: the server's message, the sender's
// rating fields renamed, with 120 bytes of rating lines in its header where that relay puts
// them (`place`); those lines, or "" with a failure added.
std::string RatingIn(const std::string& direct, const std::string& relayed, const std::string& context,
                     size_t (*place)(std::string_view)) {
  std::string renamed = direct;
  modRatingLines::RenameRatingFields(renamed);
  const size_t at = place(renamed);
  const std::string rating = relayed.size() == direct.size() + 120 ? relayed.substr(at, 120) : std::string();
  if (rating.empty() || pop3test::RatingMarked(rating) != "[R]" || relayed.compare(0, at, renamed, 0, at) != 0 ||
      relayed.compare(at + 120, std::string::npos, renamed, at, std::string::npos) != 0) {
    ADD_FAILURE() << context << ": not the server's message with rating lines at " << at;
    return "";
  }
  return rating;
}

TEST(RelayCorpus, EveryMessageArrivesExactThroughBothRelaysWholeAndInPieces) {
  const char* corpus = std::getenv("BRISKO_CORPUS");
  if (corpus == nullptr || *corpus == '\0') GTEST_SKIP() << "BRISKO_CORPUS does not name the corpus folder";
  TestEnv env;
  pop3test::KeepDnsOnLoopback();
  const imaptest::RatedBytes rated;  // each rating tells the bytes it rated

  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(corpus))
    if (entry.is_regular_file() && entry.path().extension() == ".eml") files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << corpus;
  testsupport::Dovecot dovecot;
  for (const auto& file : files) dovecot.AddMessage(Read(file));
  ASSERT_TRUE(dovecot.Start()) << dovecot.Error();
  auto imap = pop3test::StartListener(modAccounts::AccountType::Imap, "127.0.0.1", dovecot.ImapPort());
  auto pop3 = pop3test::StartListener(modAccounts::AccountType::Pop3, "127.0.0.1", dovecot.Pop3Port());

  const fs::path root = env.Root() / "corpus";
  const std::string count = "messages " + std::to_string(files.size()) + "\nexit 0\n";
  const std::string direct = Fetch("imap", dovecot.ImapPort(), root / "imap-direct", "pieces");
  const std::string pieces = Fetch("imap", imap->ListeningPort(), root / "imap-relay", "pieces");
  // Every piece no longer than asked, and the pieces of each message what its whole fetch gave.
  // Dovecot miscounts some messages with bare CRs and ends the session at a piece that reaches
  // their end, read straight from it as through the relay: those are told apart.
  const auto lines = [](const std::string& text, const std::string& start) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(start)) found.push_back(line);
    return found;
  };
  const std::vector<std::string> ended = lines(direct, "ENDED "), relayEnded = lines(pieces, "ENDED ");
  EXPECT_TRUE(direct.starts_with(count.substr(0, count.find('\n') + 1)) && direct.ends_with("\nexit 0\n")) << direct;
  EXPECT_TRUE(pieces.starts_with(count.substr(0, count.find('\n') + 1)) && pieces.ends_with("\nexit 0\n")) << pieces;
  EXPECT_EQ(lines(direct, "LONG ").size() + lines(direct, "DIFFERS ").size(), 0u) << direct;
  EXPECT_EQ(lines(pieces, "LONG ").size() + lines(pieces, "DIFFERS ").size(), 0u) << pieces;
  for (const std::string& line : relayEnded)
    EXPECT_NE(std::find(ended.begin(), ended.end(), line), ended.end()) << line << " through the relay only";
  ASSERT_EQ(Fetch("pop3", dovecot.Pop3Port(), root / "pop3-direct"), count);
  ASSERT_EQ(Fetch("pop3", pop3->ListeningPort(), root / "pop3-relay"), count);

  int imapDiffers = 0, pop3Differs = 0, ratedApart = 0, compared = 0;
  for (size_t n = 1; n <= files.size(); ++n) {
    const std::string name = std::to_string(n);
    const std::string imapDirect = Read(root / "imap-direct" / name), pop3Direct = Read(root / "pop3-direct" / name);
    const std::string imapRating = RatingIn(imapDirect, Read(root / "imap-relay" / name), "IMAP " + name,
                                                 [](std::string_view m) { return modRatingLines::RatingLinesAt(m); });
    const std::string pop3Rating = RatingIn(pop3Direct, Read(root / "pop3-relay" / name), "POP3 " + name,
                                                 &clsMessageMoverPOP::RatingPlace);
    imapDiffers += imapRating.empty();
    pop3Differs += pop3Rating.empty();
    // A message both servers' sides give alike (no NUL byte, a last line end) is rated on the
    // same bytes by both relays: what a whole fetch rates, the message itself.
    if (imapDirect != pop3Direct || !modRatingHelper::HasBody(imapDirect) || imapRating.empty()) continue;
    ++compared;
    if (imapRating != pop3Rating || imapRating != rated.For(imapDirect)) {
      if (++ratedApart <= 5) ADD_FAILURE() << "message " << name << " rated apart:\n" << imapRating << pop3Rating;
    }
  }
  EXPECT_EQ(imapDiffers, 0);
  EXPECT_EQ(pop3Differs, 0);
  EXPECT_EQ(ratedApart, 0);
  EXPECT_GT(compared, static_cast<int>(files.size()) * 9 / 10);
  std::printf("%zu messages; %d compared between the relays; sessions Dovecot ended: %zu reading straight from it, "
              "%zu through the relay\n%s",
              files.size(), compared, ended.size(), relayEnded.size(),
              lines(pieces, "pieces ").empty() ? "" : (lines(pieces, "pieces ").back() + "\n").c_str());
}

}  // namespace

