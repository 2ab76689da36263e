#pragma once
// The loopback DNS servers live in support/DnsServers.h; this name stays for callers not yet moved.
#include "support/DnsServers.h"
