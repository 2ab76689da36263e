// The country filter pane: the Block marks, the list and the GeoIP version.
// (Empty bodies are stand-ins until the pane is written.)
#include "ui/settings/PreferencesWindow.h"

bool PreferencesWindow::CountriesListbox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::CountriesListbox_CellAction(int, int) {}
void PreferencesWindow::LoadCountries() {}
void PreferencesWindow::SaveCountry() {
  if (!m_bCountryDirty) return;
  m_bCountryDirty = false;
}
void PreferencesWindow::LoadGeoIPDatabaseVersion() {}
