#pragma once
#include <cstdint>
#include <string>

namespace modHelpers {
// The IMAP relay's per-session trace "log<session>.txt" beside the application, written
// whatever the debug switch says.
void LogSession(int32_t session, const std::string& message);
}  // namespace modHelpers
