#pragma once
// The SMTP peers live in support/SmtpPeer.h; this name stays for callers not yet moved.
#include "support/SmtpPeer.h"
