#pragma once
// Finding the message stores that claim a message.
#include <cstdint>
#include <vector>

namespace platform {
class Database;
class MailMessage;
}  // namespace platform

namespace modArrayOperations {
// Stores of the sender's bare address first (as listed), then stores whose expression is
// found in the composed message text (each once).
std::vector<int32_t> FindMessageStores(platform::Database& db, const platform::MailMessage& message);
bool IsCopyInIntegerArray(const std::vector<int32_t>& list, int32_t value);
}  // namespace modArrayOperations
