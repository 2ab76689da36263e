/*
 * Parses a raw message, asks modArrayOperations which stores match it and saves it into each of
 * those over one connection.
 */
#include "reporting/modMosaiveInterface.h"

#include "core/modLog.h"
#include "platform/Database.h"
#include "platform/MailMessage.h"
#include "reporting/modArrayOperations.h"
#include "reporting/modMosaiveDatabase.h"

namespace modMosaiveInterface {

bool ProcessAndSaveEmailMessage(std::string_view raw) {
  std::unique_ptr<platform::Database> db = modMosaiveDatabase::OpenMosaiveDatabase();
  if (!db) return false;
  const platform::MailMessage message(raw);
  const std::vector<int32_t> stores = modArrayOperations::FindMessageStores(*db, message);
  if (stores.empty()) {
    modLog::Log("Email [" + message.Subject() + "] does not contain a match in any Message Store.");
    return false;
  }
  bool result = false;
  for (const int32_t store : stores) {
    modLog::Log("Saving message " + message.Subject() + " to Message Store " + std::to_string(store));
    // A failed save does not end the loop. If store 3 takes the message and store 7, the last,
    // already has it, the result is false.
    result = modMosaiveDatabase::SaveMosaiveEmailMessage(*db, message, store);
  }
  return result;
}

}  // namespace modMosaiveInterface
