#pragma once
// Hands a ham to every message store of the other product that claims it.
#include <string_view>

namespace modMosaiveInterface {
// The result of the save into the last store that claimed the message; false when the
// store file cannot be opened or no store claims the message.
bool ProcessAndSaveEmailMessage(std::string_view raw);
}  // namespace modMosaiveInterface
