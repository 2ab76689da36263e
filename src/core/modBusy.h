#pragma once
// The busy counter behind the status window's busy bar: long operations (relay sessions,
// forwarding runs) raise it while they work. Safe from any thread.
#include <cstdint>

namespace modBusy {
// True when a long operation begins, false when it ends; never below 0.
void SetTimer(bool value);
int32_t TimerCount();

// Raises the counter while it lives, and lowers it once on every way out, an exception's too.
// Moving it hands the raise on (to a worker that ends the operation, say).
class Busy {
 public:
  Busy() { SetTimer(true); }
  ~Busy() { Release(); }
  Busy(Busy&& other) noexcept : m_bRaised(other.m_bRaised) { other.m_bRaised = false; }
  Busy& operator=(Busy&& other) noexcept {
    if (this != &other) {
      Release();
      m_bRaised = other.m_bRaised;
      other.m_bRaised = false;
    }
    return *this;
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
  // Lowers the counter now (once).
  void Release() {
    if (m_bRaised) SetTimer(false);
    m_bRaised = false;
  }

 private:
  bool m_bRaised = true;
};
}  // namespace modBusy
