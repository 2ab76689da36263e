#pragma once
// The abuse-reporting peers live in support/AbusePeers.h; this name stays for callers not yet moved.
#include "support/AbusePeers.h"
