#pragma once
// The key by which a message collection recognises a message it already holds.
#include <string>

namespace platform {
class MailMessage;
}

namespace modUIDL {
// The value of the first header whose name contains "Message-Id" (letter case ignored);
// a generated key when that value is empty.
std::string GetUIDL(const platform::MailMessage& message);
// A tick count (60 per second) in decimal, never the same twice in a run.
std::string GenerateUIDL();
}  // namespace modUIDL
