#include "relay/HoldTimers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>

namespace {

std::mutex g_lengthsMutex;
HoldTimers::Lengths g_lengths;

}  // namespace

HoldTimers::Lengths HoldTimers::Lengths::Scaled(double ratio) const {
  const auto scaled = [ratio](Clock::duration d) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(d) * ratio);
  };
  Lengths out;
  out.window = scaled(window);
  out.silence = scaled(silence);
  out.clientQuiet = scaled(clientQuiet);
  out.statusLine = scaled(statusLine);
  out.connect = scaled(connect);
  return out;
}

void HoldTimers::SetLengths(const Lengths& lengths) {
  std::lock_guard lock(g_lengthsMutex);
  g_lengths = lengths;
}

HoldTimers::Lengths HoldTimers::Current() {
  std::lock_guard lock(g_lengthsMutex);
  return g_lengths;
}

std::string HoldTimers::SecondsText(Clock::duration length) {
  const double seconds = std::chrono::duration<double>(length).count();
  char text[32];
  if (std::abs(seconds - std::round(seconds)) < 0.001) std::snprintf(text, sizeof text, "%.0f s", seconds);
  else std::snprintf(text, sizeof text, "%.3g s", seconds);
  return text;
}

HoldTimers::Decision HoldTimers::Decide(Clock::time_point now) const {
  const Lengths lengths = Current();
  Decision d;
  d.readDue = m_readDue;
  d.next = Clock::time_point::max();
  const auto clientDueAt = m_lastToClient + lengths.clientQuiet;
  // Whether a client waits (while the relay holds, awaits or rates) is the caller's to know.
  d.clientDue = now >= clientDueAt;
  if (m_connectBy) {
    d.connectionLate = now > *m_connectBy;
    if (!d.connectionLate) d.next = *m_connectBy;
  }
  const bool waits = m_bHolding || m_bAwaiting;
  if (!waits) return d;
  const auto silentAt = m_lastHeard + lengths.silence;
  // The line's next byte would come too late: this one ends it.
  const auto statusEndsAt = m_asked + lengths.statusLine - lengths.clientQuiet;
  // Where both hold, the progress rule tells why: a silence is one way of falling behind.
  if (m_bHolding && now > m_deadline) d.giveUp = GiveUp::kBehind;
  else if (now > silentAt) d.giveUp = GiveUp::kSilent;
  d.statusLineEnds = now >= statusEndsAt;
  // What fell due already was told: a caller that cannot act on it now sleeps its own most.
  for (const auto at : {silentAt, clientDueAt, m_bHolding ? m_deadline : silentAt})
    if (at > now) d.next = std::min(d.next, at);
  return d;
}

int HoldTimers::SleepMs(const Decision& d, int most, Clock::time_point now) {
  if (d.next == Clock::time_point::max()) return most;
  const int64_t ms = std::chrono::ceil<std::chrono::milliseconds>(d.next - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 1, most));
}

void HoldTimers::HoldAfresh(Clock::time_point now) {
  m_bHolding = true;
  m_deadline = now + Current().window;
  m_lastHeard = now;
}

void HoldTimers::Awaiting(bool awaiting, Clock::time_point now) {
  if (awaiting && !m_bAwaiting && !m_bHolding) m_lastHeard = now;
  m_bAwaiting = awaiting;
}

void HoldTimers::Release() {
  m_bHolding = false;
  m_bAwaiting = false;
}

void HoldTimers::Connecting(Clock::time_point now) { m_connectBy = now + Current().connect; }

void HoldTimers::Came(uint64_t bytes, Clock::time_point now) {
  if (bytes == 0) return;
  m_lastHeard = now;
  if (!m_bHolding) return;
  const auto bought = std::chrono::microseconds(
      static_cast<int64_t>(std::min<uint64_t>(bytes, uint64_t{1} << 40) * 1000000 / kProgressFloor));
  m_deadline = std::min(m_deadline + bought, now + Current().window);
}

void HoldTimers::ClientTook(Clock::time_point since, Clock::time_point now) {
  m_deadline += now - since;
  m_lastHeard += now - since;
  m_lastToClient = now;
}

void HoldTimers::ClientAsked(Clock::time_point now) {
  m_asked = now;
  m_lastToClient = now;
}

void HoldTimers::Read(size_t bytes, bool onward, Clock::time_point now) {
  if (!onward) {
    m_lastRead = m_readDue = now;
    return;
  }
  if (bytes == 0) return;
  // At the speed of this read, kPaceBytes take this long to come.
  const auto took = now - m_lastRead;
  m_lastRead = now;
  const auto worth = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(took) * (static_cast<double>(kPaceBytes) / static_cast<double>(bytes)));
  // A wait is whole milliseconds: a pace shorter than one would hold a fast answer back.
  m_readDue = worth < std::chrono::milliseconds(1) ? now : now + std::min<Clock::duration>(worth, kPaceMost);
}
