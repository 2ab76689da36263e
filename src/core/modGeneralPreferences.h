#pragma once
// The upkeep of "brisko.data" that the General pane starts (its settings are modGeneralSettings').

namespace modGeneralPreferences {

// "brisko.data" upkeep, each under "protectbrisko".
// Deletes the forwarded and the given-up rows of ForwardQueue; false when the statement failed.
bool RemoveForwardedMessages();
// Compacts the file with VACUUM outside any transaction, logging before and after; a
// failure is logged with SQLite's error. Raises the busy counter while it runs.
bool CompressBriskoDatabase();
// Deletes every reporting message of status 2 with its ReportedTo rows.
bool RemoveDeletedReportingMessages();

}  // namespace modGeneralPreferences
