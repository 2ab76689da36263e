#pragma once
// The Country filter pane: a Block mark, flag, code, name and region per country, and the
// GeoIP database's version. A mark is stored as soon as it is ticked: the pane has no edits
// of its own to save.
#include "classifiers/clsCountry.h"
#include "ui/settings/SettingsPane.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"

#define BRISKO_COUNTRIES_PANE_CONTROLS(X) \
  X(ui::ListBox, CountriesListbox)       \
  X(ui::StaticText, GeoIPDatabaseVersionStaticText)

class CountriesPane final : public SettingsPane {
 public:
  explicit CountriesPane(ui::Window& window) : SettingsPane(window) {}

  BRISKO_COUNTRIES_PANE_CONTROLS(BRISKO_PANE_ACCESSOR)

  void Bind() override;
  void Load() override;
  void Save() override;
  // Shows the version of the GeoIP database in its caption; a failure is logged.
  void Opened() override;
  // Shows the version of the GeoIP database in its caption.
  void LoadGeoIPDatabaseVersion();

  bool CountriesListbox_CellBackgroundPaint(ui::Graphics& g, int row, int column);
  void CountriesListbox_CellAction(int row, int column);

 private:
  clsCountry m_country;  // the flags
};
