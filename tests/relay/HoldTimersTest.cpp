// The relays' timers against what their rules promise, on links a generator draws, without a
// socket and on a clock of the test's own: a message that keeps coming at the floor of progress
// or faster, with silences shorter than the window, is never given up, however long it takes and
// however long the client makes the relay wait between its pieces; whatever came before, a
// server that stops, or falls under the floor, is given up, within the window of its last byte
// where it stops; a client that waits hears from the relay at least every clientQuiet, and a
// status line drawn out ends before a client gives up on it; and the read pace wakes a relay
// on a link of small pieces a bounded number of times a second, never later than kPaceMost
// after a piece came, and reads a fast link as fast as it comes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>

#include "relay/HoldTimers.h"
#include "support/RelayClocks.h"

namespace {

using Clock = HoldTimers::Clock;
using GiveUp = HoldTimers::GiveUp;

Clock::duration Seconds(double s) { return relaytest::Seconds(s); }

class HoldTimersPromises : public ::testing::Test {
 protected:
  void SetUp() override { relaytest::ResetClocks(); }
  void TearDown() override { relaytest::ResetClocks(); }
  const HoldTimers::Lengths lengths;  // the users'
  std::mt19937 random{20250611};
  double Draw(double least, double most) { return std::uniform_real_distribution<double>(least, most)(random); }
};

// A message held that keeps coming at or above the floor (twice the floor where it pauses), in
// drawn pieces, for up to an hour, with drawn silences each shorter than the window and a window
// of sending between them, and waits for the client drawn between pieces: it is never given up.
TEST_F(HoldTimersPromises, WhatKeepsComingIsNeverGivenUp) {
  const double window = std::chrono::duration<double>(std::min(lengths.window, lengths.silence)).count();
  for (int draw = 0; draw < 500; ++draw) {
    const bool pauses = draw % 2 == 1;
    const double rate = HoldTimers::kProgressFloor * Draw(pauses ? 2.0 : 1.0, 40.0);
    const double seconds = Draw(1, 3600);
    // (No more than some fifty pieces a second: the test's own time.)
    const double piece = std::max(Draw(1, 16384), rate / 50);
    const double silenceEvery = window + Draw(0, 600), silenceMost = window * Draw(0.1, 0.95);
    HoldTimers timers;
    Clock::time_point now = Clock::now();
    timers.HoldAfresh(now);
    std::string failed;
    double nextSilence = pauses ? Draw(0, silenceEvery) : seconds;
    for (double t = 0; t < seconds && failed.empty();) {
      double gap = piece / rate;
      if (t >= nextSilence) {
        gap = silenceMost;
        nextSilence = t + gap + silenceEvery;
      }
      // Just before the next piece: the longest it has gone without one.
      if (const auto d = timers.Decide(now + Seconds(gap - 1e-3)); d.giveUp)
        failed = "given up at " + std::to_string(t) + " s after a gap of " + std::to_string(gap) + " s";
      now += Seconds(gap);
      t += gap;
      timers.Came(static_cast<uint64_t>(piece), now);
      if (random() % 8 == 0) {
        // The client took its time to take what the relay wrote: no server's.
        const auto waited = Seconds(Draw(0.1, 30));
        timers.ClientTook(now, now + waited);
        now += waited;
      }
    }
    ASSERT_EQ(failed, "") << "draw " << draw << ": " << rate << " B/s for " << seconds << " s, pieces of " << piece
                          << " B, silences of " << silenceMost << " s every " << silenceEvery << " s";
  }
}

// Whatever came before (a drawn history of pieces, silences and client waits), a server that
// stops is given up within the window (or the silence limit) of its last byte, and one that falls
// under the floor is given up in the end.
TEST_F(HoldTimersPromises, AServerThatStopsOrTricklesIsGivenUp) {
  const auto most = std::max(lengths.window, lengths.silence);
  for (int draw = 0; draw < 500; ++draw) {
    HoldTimers timers;
    Clock::time_point now = Clock::now();
    timers.HoldAfresh(now);
    const int pieces = static_cast<int>(random() % 200);
    for (int i = 0; i < pieces; ++i) {
      now += Seconds(Draw(0, 5));
      if (timers.Decide(now).giveUp) break;
      timers.Came(static_cast<uint64_t>(Draw(1, 20000)), now);
      if (random() % 10 == 0) {
        const auto waited = Seconds(Draw(0.1, 30));
        timers.ClientTook(now, now + waited);
        now += waited;
      }
    }
    if (timers.Decide(now).giveUp) continue;
    if (draw % 2 == 0) {
      // It stops.
      ASSERT_TRUE(timers.Decide(now + most + Seconds(0.001)).giveUp) << "draw " << draw;
      continue;
    }
    // It trickles under the floor: given up in the end.
    const double rate = HoldTimers::kProgressFloor * Draw(0.0, 0.9);
    const auto giveUpBy = now + std::chrono::hours(1);
    bool gaveUp = false;
    while (!gaveUp && now < giveUpBy) {
      now += Seconds(0.1);
      timers.Came(static_cast<uint64_t>(rate / 10), now);
      gaveUp = timers.Decide(now).giveUp.has_value();
    }
    ASSERT_TRUE(gaveUp) << "draw " << draw << ": a trickle of " << rate << " B/s held for an hour";
  }
}

// A client that waits hears from the relay: due a byte no later than clientQuiet after its last,
// and a status line drawn out a blank each time ends, without a count, before the client gives
// up on it (statusLine after its command); the relay's own silence never exceeds clientQuiet.
TEST_F(HoldTimersPromises, AClientThatWaitsHearsFromTheRelay) {
  HoldTimers timers;
  Clock::time_point now = Clock::now();
  timers.ClientAsked(now);
  timers.HoldAfresh(now);
  const Clock::time_point asked = now;
  Clock::time_point lastByte = now, ended{};
  while (ended == Clock::time_point{} && now < asked + lengths.statusLine * 2) {
    // A relay wakes when the decision says, and some time later on a busy machine.
    const auto d = timers.Decide(now);
    if (d.clientDue) {
      ASSERT_LE(now - lastByte, lengths.clientQuiet + Seconds(0.2));
      if (d.statusLineEnds) ended = now;
      lastByte = now;
      timers.ClientTook(now, now);
    }
    timers.Came(1 << 20, now);  // the server keeps sending meanwhile
    now = std::max(now + Seconds(0.01), std::min(d.next, timers.ClientDueAt())) + Seconds(Draw(0, 0.1));
  }
  ASSERT_NE(ended, Clock::time_point{});
  // (A relay woken a moment late may end it that moment later.)
  EXPECT_LE(ended, asked + lengths.statusLine + Seconds(0.2));
  EXPECT_GE(ended, asked + lengths.statusLine - 2 * lengths.clientQuiet);
}

// The read pace on a link of small pieces at up to 16,000 bytes a second wakes a relay no more
// often than some 1 / kPaceMost times a second and never leaves a piece unread longer than
// kPaceMost; pieces of kPaceBytes or more at speed are read as they come.
TEST_F(HoldTimersPromises, TheReadPaceBoundsWakeUpsAndDelays) {
  for (int draw = 0; draw < 200; ++draw) {
    const bool fast = draw % 4 == 0;
    const double rate = fast ? Draw(1e6, 1e8) : Draw(500, 16000);
    const size_t least = fast ? HoldTimers::kPaceBytes : 1, most = fast ? 4 * HoldTimers::kPaceBytes : 30;
    HoldTimers timers;
    const Clock::time_point start = Clock::now();
    // Pieces come on the link's clock; the relay reads at the pace, all that has come.
    Clock::time_point arrives = start, readAt = start;
    timers.Read(0, false, start);
    size_t reads = 0;
    Clock::duration longestUnread{};
    bool onward = false;
    const auto next = [&] {
      const size_t piece = std::uniform_int_distribution<size_t>(least, most)(random);
      arrives += Seconds(static_cast<double>(piece) / rate);
      return piece;
    };
    size_t piece = next();
    while (arrives < start + std::chrono::seconds(10)) {
      // The first read the pace allows once the piece is there reads all that came by then.
      readAt = std::max({readAt, arrives, timers.Decide(arrives).readDue});
      longestUnread = std::max(longestUnread, readAt - arrives);
      size_t bytes = 0;
      while (arrives <= readAt) {
        bytes += piece;
        piece = next();
      }
      timers.Read(bytes, onward, readAt);
      onward = true;
      ++reads;
    }
    const double perSecond = static_cast<double>(reads) / 10;
    const double pace = std::chrono::duration<double>(HoldTimers::kPaceMost).count();
    if (fast) {
      EXPECT_LE(longestUnread, std::chrono::milliseconds(1)) << "draw " << draw << " at " << rate << " B/s";
    } else {
      EXPECT_LE(perSecond, 1 / pace + 2) << "draw " << draw << " at " << rate << " B/s";
      EXPECT_LE(longestUnread, HoldTimers::kPaceMost + std::chrono::milliseconds(1)) << "draw " << draw;
    }
  }
}

// A connection to the server that does not stand within connect is late, whatever the relay
// holds, awaits or is told meanwhile; one that stood is never late; a wait sleeps no longer than
// until it is due.
TEST_F(HoldTimersPromises, AConnectionIsLateOnlyPastItsLength) {
  for (int draw = 0; draw < 200; ++draw) {
    relaytest::SetConnect(Draw(0.05, 120));
    const auto connect = HoldTimers::Current().connect;
    HoldTimers timers;
    Clock::time_point now = Clock::now();
    if (draw % 3 == 1) timers.HoldAfresh(now);
    timers.Connecting(now);
    const Clock::time_point by = now + connect;
    while (now < by) {
      const auto d = timers.Decide(now);
      ASSERT_FALSE(d.connectionLate) << "draw " << draw;
      ASSERT_LE(d.next, by) << "draw " << draw;
      if (draw % 3 == 2) timers.Came(100, now);
      now = std::min(by, now + Seconds(Draw(0.001, 5)));
    }
    const auto past = by + Seconds(Draw(0.001, 30));
    if (draw % 2 == 0) {
      ASSERT_TRUE(timers.Decide(past).connectionLate) << "draw " << draw;
    } else {
      timers.Connected();
      ASSERT_FALSE(timers.Decide(past).connectionLate) << "draw " << draw;
    }
  }
}

}  // namespace
