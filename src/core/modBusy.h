#pragma once
// The busy counter behind the status window's busy bar: long operations (relay sessions,
// forwarding runs) raise it while they work. Safe from any thread.
#include <cstdint>

namespace modBusy {
// True when a long operation begins, false when it ends; never below 0.
void SetTimer(bool value);
int32_t TimerCount();
}  // namespace modBusy
