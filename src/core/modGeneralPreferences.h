#pragma once
// The upkeep of "brisko.data" that the General pane starts.
#include "core/modGeneralSettings.h"

namespace modGeneralPreferences {

// The General pane's settings are read and written by modGeneralSettings; the pane reaches
// them under this name as well.
using modGeneralSettings::ForwardRow;
using modGeneralSettings::GeneralPreferences;
using modGeneralSettings::Load;
using modGeneralSettings::Save;
using modGeneralSettings::Switch;
using modGeneralSettings::SwitchColumn;
using enum modGeneralSettings::Switch;

// "brisko.data" upkeep, each under "protectbrisko".
// Deletes the forwarded and the given-up rows of ForwardQueue; false when the statement failed.
bool RemoveForwardedMessages();
// Compacts the file with VACUUM outside any transaction, logging before and after; a
// failure is logged with SQLite's error. Raises the busy counter while it runs.
bool CompressBriskoDatabase();
// Deletes every reporting message of status 2 with its ReportedTo rows.
bool RemoveDeletedReportingMessages();

}  // namespace modGeneralPreferences
