#pragma once
// The Report-abuse pane's settings in "preferences.data": ReportingPreferences and the
// SMTP server. The password is kept in the secret store (modSecretStore) under the server
// and user name; its column stays empty, and a password found there from earlier is moved
// into the store and the column blanked.
#include <string>

namespace modSMTPSettings {

struct ReportingSettings {
  bool hasReportingRow = false;
  bool reportExcludedCountries = false;
  bool reportSpamvertizedURLs = false;
  bool hasServerRow = false;
  std::string name;
  std::string userName;
  std::string password;
  std::string port;  // as stored, read as text
  bool useSSL = false;
  bool useLogin = false;
  std::string emailAddress;
  std::string abuseMessage;
};

// Reads the first row of each table (a missing row leaves has*Row false).
ReportingSettings Load();

// Writes both rows in one transaction under "protectpreferences" (each inserted when
// missing); the sender address is stored without surrounding white space, the password
// goes to the secret store and its column is left empty.
void Save(const ReportingSettings& settings);

// The password of a stored SMTPServer row: the secret store's; a password still found in
// the column (`columnValue`) is moved into the store, and the column blanked once a lasting
// store (not the session's memory) holds it.
std::string StoredPassword(const std::string& server, const std::string& userName, const std::string& columnValue);

}  // namespace modSMTPSettings
