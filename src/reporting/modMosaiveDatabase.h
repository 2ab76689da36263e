#pragma once
// The other product's message-store file "mosaive.data": opened, never created.
#include <cstdint>
#include <memory>
#include <string>

namespace platform {
class Database;
class MailMessage;
class RecordSet;
}  // namespace platform

namespace modMosaiveDatabase {
// A connection to mosaive.data; unconnected when the file is missing (every query then
// fails); null when there is no folder for it or the file cannot be opened.
std::unique_ptr<platform::Database> OpenMosaiveDatabase();
// Adds the message to the store unless a row with its key is there already.
bool SaveMosaiveEmailMessage(platform::Database& db, const platform::MailMessage& message, int32_t storeId);
bool IsValidMosaiveRSwRecord(const platform::RecordSet* rs);
// The message put together again from its parsed headers and bodies.
std::string ComposedText(const platform::MailMessage& message);
}  // namespace modMosaiveDatabase
