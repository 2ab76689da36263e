// The country filter pane: the Block marks, the list and the GeoIP version.
#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QSignalBlocker>

#include "classifiers/clsCountry.h"
#include "classifiers/modCountryFilter.h"
#include "core/modAssert.h"
#include "ui/settings/PreferencesWindow.h"

namespace {
const QColor kBlocked(0xFF, 0xE5, 0xE9);
const QColor kAllowed(0xE4, 0xFF, 0xF4);
}  // namespace

bool PreferencesWindow::CountriesListbox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  ui::ListBox* lb = CountriesListbox();
  const bool blocked = lb != nullptr && lb->CellCheck(row, 0);
  g.painter.fillRect(0, 0, g.width, g.height, blocked ? kBlocked : kAllowed);
  return false;
}

// Only a box the user changed gets here: the load sets the boxes without events.
void PreferencesWindow::CountriesListbox_CellAction(int row, int) {
  ui::ListBox* lb = CountriesListbox();
  if (lb == nullptr) return;
  modCountryFilter::SetExcluded(lb->Cell(row, 1), lb->CellCheck(row, 0));
  lb->RefreshRow(row);
}

void PreferencesWindow::LoadCountries() {
  modAssert::Assert(m_clsCountry != nullptr, "Error country class is nil.");
  ui::ListBox* lb = CountriesListbox();
  if (lb == nullptr) return;
  lb->ColumnType(0, ui::ListBox::CellKind::CheckBox);
  const auto countries = modCountryFilter::Load();
  if (!countries) return;  // the opener logged why
  for (const modCountryFilter::Country& c : *countries) {
    lb->AddRow(std::vector<std::string>{"", c.code, c.name, c.region});
    const int row = lb->LastIndex();
    if (m_clsCountry != nullptr) {
      const QImage flag = m_clsCountry->ConvertCountryCodeToResource(c.code);
      if (!flag.isNull()) {
        const QSignalBlocker quiet(lb);  // a picture is no change of the Block box
        lb->topLevelItem(row)->setIcon(0, QIcon(QPixmap::fromImage(flag)));
      }
    }
    lb->CellCheck(row, 0, c.excluded);
  }
}

void PreferencesWindow::SaveCountry() {
  if (!m_bCountryDirty) return;
  m_bCountryDirty = false;
}

void PreferencesWindow::LoadGeoIPDatabaseVersion() {
  ui::StaticText* caption = GeoIPDatabaseVersionStaticText();
  if (caption == nullptr) return;
  caption->Text(modCountryFilter::GeoIPCaption(caption->Text()));
}
