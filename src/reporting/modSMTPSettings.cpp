/*
 * Moves the reporting flags and the SMTP server row between the preferences database and one
 * struct, while the password travels apart from them through modSecretStore. Load closes its
 * connection before it asks StoredPassword, which may open another to blank an old column. Save
 * hands the password to the store first, then updates or inserts both rows in one transaction,
 * under the same lock that the blanking takes.
 */
#include "reporting/modSMTPSettings.h"

#include "core/modAssert.h"
#include "core/modDatabase.h"
#include "core/modHelpers.h"
#include "core/modSecretStore.h"
#include "platform/NamedLock.h"
#include "platform/Text.h"

namespace modSMTPSettings {
namespace {

constexpr const char* kLock = "protectpreferences";

std::string ErrorText(const platform::Database& db) {
  return "(" + std::to_string(db.ErrorCode()) + ") " + db.ErrorMessage();
}

// Blanks every password column that still holds text.
void BlankPasswordColumn() {
  platform::NamedLockGuard lock(kLock);
  auto db = modDatabase::OpenPreferencesDatabase();
  // Rows whose password is NULL or already empty are left alone, so running this again changes
  // nothing.
  db->Execute("UPDATE SMTPServer SET password = ? WHERE password IS NOT NULL AND password <> ?", {"", ""});
  db->Commit();
  db->Close();
}

}  // namespace

// Text in the column wins over the secret store. It is returned even when the store did not take
// it, so the caller still has the password, and the column keeps it for another try at the next
// load.
std::string StoredPassword(const std::string& server, const std::string& userName, const std::string& columnValue) {
  if (!columnValue.empty()) {
    // Blanked only once a lasting store holds it, so that it is never lost.
    if (modSecretStore::StoreSMTPPassword(server, userName, columnValue)) BlankPasswordColumn();
    return columnValue;
  }
  return modSecretStore::SMTPPassword(server, userName);
}

ReportingSettings Load() {
  ReportingSettings s;
  std::string passwordColumn;
  {
    // The block ends the use of this connection before StoredPassword runs, which may open its own
    // to write to the same table.
    auto db = modDatabase::OpenPreferencesDatabase();
    auto rs = db->Query("SELECT * FROM ReportingPreferences");
    if (modDatabase::IsValidRSwRecord(rs)) {
      s.hasReportingRow = true;
      s.reportExcludedCountries =
          modHelpers::TranslateIntegerToBinary(static_cast<int32_t>(rs->Field("reportexcludedcountries").IntegerValue()));
      s.reportSpamvertizedURLs =
          modHelpers::TranslateIntegerToBinary(static_cast<int32_t>(rs->Field("reportspamvertizedurls").IntegerValue()));
    }
    rs = db->Query("SELECT * FROM SMTPServer");
    if (modDatabase::IsValidRSwRecord(rs)) {
      s.hasServerRow = true;
      s.name = rs->Field("name").StringValue();
      s.userName = rs->Field("username").StringValue();
      passwordColumn = rs->Field("password").StringValue();
      s.port = rs->Field("port").StringValue();
      s.useSSL = modHelpers::TranslateIntegerToBinary(static_cast<int32_t>(rs->Field("usessl").IntegerValue()));
      s.useLogin = modHelpers::TranslateIntegerToBinary(static_cast<int32_t>(rs->Field("uselogin").IntegerValue()));
      s.emailAddress = rs->Field("emailaddress").StringValue();
      s.abuseMessage = rs->Field("abusemessage").StringValue();
    }
    db->Close();
  }
  // Server and user name together are the key to the password, so without a server row there is
  // nothing to look up.
  if (s.hasServerRow) s.password = StoredPassword(s.name, s.userName, passwordColumn);
  return s;
}

void Save(const ReportingSettings& s) {
  modSecretStore::StoreSMTPPassword(s.name, s.userName, s.password);

  // Held to the end of the function. Another writer under this lock therefore cannot add a row
  // between the look-up of the rowid and the insert, which would leave two rows where Load reads
  // just the first.
  platform::NamedLockGuard lock(kLock);
  auto db = modDatabase::OpenPreferencesDatabase();
  db->Begin();
  const int excluded = modHelpers::TranslateBinaryToInteger(s.reportExcludedCountries);
  const int urls = modHelpers::TranslateBinaryToInteger(s.reportSpamvertizedURLs);
  auto rs = db->Query("SELECT rowid FROM ReportingPreferences");
  if (modDatabase::IsValidRSwRecord(rs)) {
    db->Execute("UPDATE ReportingPreferences SET reportexcludedcountries = ?, reportspamvertizedurls = ? WHERE rowid = ?",
                {excluded, urls, rs->IdxField(1).IntegerValue()});
  } else {
    const bool added = db->Execute(
        "INSERT INTO ReportingPreferences (reportexcludedcountries, reportspamvertizedurls) VALUES (?, ?)",
        {excluded, urls});
    modAssert::Assert(added, "Error adding reporting preferences, " + ErrorText(*db));
  }

  // The order must follow the column lists of both statements below. INSERT takes these eight
  // values as they are.
  platform::DbParams values = {s.name,
                               s.userName,
                               "",  // the password lives in the secret store
                               s.port,
                               modHelpers::TranslateBinaryToInteger(s.useSSL),
                               modHelpers::TranslateBinaryToInteger(s.useLogin),
                               std::string(text::Trim(s.emailAddress)),
                               s.abuseMessage};
  rs = db->Query("SELECT rowid FROM SMTPServer");
  if (modDatabase::IsValidRSwRecord(rs)) {
    // The ninth value fills the WHERE clause of the UPDATE, so it is added on this branch only.
    // IdxField counts columns from 1.
    values.emplace_back(rs->IdxField(1).IntegerValue());
    db->Execute("UPDATE SMTPServer SET name = ?, username = ?, password = ?, port = ?, usessl = ?, uselogin = ?, "
                "emailaddress = ?, abusemessage = ? WHERE rowid = ?",
                values);
  } else {
    const bool added = db->Execute(
        "INSERT INTO SMTPServer (name, username, password, port, usessl, uselogin, emailaddress, abusemessage) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        values);
    modAssert::Assert(added, "Error adding SMTP server, " + ErrorText(*db));
  }
  db->Commit();
  db->Close();
}

}  // namespace modSMTPSettings
