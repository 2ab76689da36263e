#pragma once
// The POP3 peers live in support/Pop3Peers.h; this name stays for callers not yet moved.
#include "support/Pop3Peers.h"
