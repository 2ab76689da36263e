/*
 * Fills a list with one row per country and passes each change of a check box to the country
 * filter. A row carries all that the handlers need: column 0 holds the blocked state and column 1
 * the code it is stored under, so no separate table maps rows to countries. The row colour is
 * worked out from the check box at each paint.
 */
#include "ui/settings/CountriesPane.h"

#include <QColor>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <exception>
#include <string>

#include "classifiers/modCountryFilter.h"
#include "core/modLog.h"

namespace {
const QColor kBlocked(0xFF, 0xE5, 0xE9);
const QColor kAllowed(0xE4, 0xFF, 0xF4);
}  // namespace

void CountriesPane::Bind() {
  On("CountriesListbox", &ui::ListBox::CellBackgroundPaint, this, &CountriesPane::CountriesListbox_CellBackgroundPaint);
  On("CountriesListbox", &ui::ListBox::CellAction, this, &CountriesPane::CountriesListbox_CellAction);
}

bool CountriesPane::CountriesListbox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  ui::ListBox* lb = CountriesListbox();
  const bool blocked = lb != nullptr && lb->CellCheck(row, 0);
  g.painter.fillRect(0, 0, g.width, g.height, blocked ? kBlocked : kAllowed);
  return false;
}

// Only a box the user changed gets here: the load sets the boxes without events.
void CountriesPane::CountriesListbox_CellAction(int row, int) {
  ui::ListBox* lb = CountriesListbox();
  if (lb == nullptr) return;
  modCountryFilter::SetExcluded(lb->Cell(row, 1), lb->CellCheck(row, 0));
  // The paint handler colours every cell from the check box in column 0, so the whole row is
  // repainted, not just the clicked cell.
  lb->RefreshRow(row);
}

void CountriesPane::Load() {
  ui::ListBox* lb = CountriesListbox();
  if (lb == nullptr) return;
  lb->ColumnType(0, ui::ListBox::CellKind::CheckBox);
  const auto countries = modCountryFilter::Load();
  if (!countries) return;  // the opener logged why
  for (const modCountryFilter::Country& c : *countries) {
    // The empty first cell keeps the check box's place, so that the code lands in column 1, where
    // the action handler reads it.
    lb->AddRow(std::vector<std::string>{"", c.code, c.name, c.region});
    const int row = lb->LastIndex();
    const QImage flag = m_country.ConvertCountryCodeToResource(c.code);
    if (!flag.isNull()) lb->RowIcon(row, QIcon(QPixmap::fromImage(flag)));
    lb->CellCheck(row, 0, c.excluded);
  }
}

void CountriesPane::Save() { MarkChanged(false); }

void CountriesPane::Opened() {
  try {
    LoadGeoIPDatabaseVersion();
  } catch (const std::exception& e) {
    modLog::Log(std::string("Error loading the GeoIP database version, ") + e.what());
  }
}

void CountriesPane::LoadGeoIPDatabaseVersion() {
  ui::StaticText* caption = GeoIPDatabaseVersionStaticText();
  if (caption == nullptr) return;
  caption->Text(modCountryFilter::GeoIPCaption(caption->Text()));
}
