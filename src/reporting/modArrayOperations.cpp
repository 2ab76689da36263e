/*
 * Matches a message to stores in two passes that share one result list: rows for the sender's
 * address, then expressions tried on the message text. The second pass checks the list to skip
 * stores already found.
 */
#include "reporting/modArrayOperations.h"

#include <algorithm>

#include "dns/modDNSHelpers.h"
#include "platform/Database.h"
#include "platform/MailMessage.h"
#include "platform/Regex.h"
#include "platform/Text.h"
#include "reporting/modMosaiveDatabase.h"

namespace modArrayOperations {

bool IsCopyInIntegerArray(const std::vector<int32_t>& list, int32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::vector<int32_t> FindMessageStores(platform::Database& db, const platform::MailMessage& message) {
  std::vector<int32_t> result;
  const std::string address = text::Lower(modDNSHelpers::OnlyEmailAddress(message.FromAddress()));
  // Without a sender address the expressions are not tried either.
  if (address.empty()) return result;

  auto members = db.Query("SELECT storeid FROM MessageStoreMembers WHERE emailaddress = ?", {address});
  if (modMosaiveDatabase::IsValidMosaiveRSwRecord(members.get()))
    for (; !members->AtEnd(); members->MoveNext())
      result.push_back(static_cast<int32_t>(members->Field("storeid").IntegerValue()));

  auto expressions = db.Query("SELECT expression, storeid FROM MessageStoreExpressions");
  if (!modMosaiveDatabase::IsValidMosaiveRSwRecord(expressions.get())) return result;
  // Composed once, and only when there are expressions to try it on.
  const std::string composed = modMosaiveDatabase::ComposedText(message);
  for (; !expressions->AtEnd(); expressions->MoveNext()) {
    const int32_t store = static_cast<int32_t>(expressions->Field("storeid").IntegerValue());
    // Checked before compiling: with store 3 found by address and expressions for 3, 5 and 5, a
    // match on the first 5 gives 3, 5 and compiles one pattern.
    if (IsCopyInIntegerArray(result, store)) continue;
    // A pattern that does not compile finds nothing (Compile logs it).
    platform::Regex expression;
    if (expression.Compile(expressions->Field("expression").StringValue()) && expression.Matches(composed))
      result.push_back(store);
  }
  return result;
}

}  // namespace modArrayOperations
