#include "ui/settings/ListEntries.h"

#include <QSet>
#include <QString>

#include "core/modFilterLists.h"
#include "ui/windows/ListBox.h"

namespace listentries {

QStringList Listed(const ui::ListBox* lb) {
  QStringList texts;
  texts.reserve(lb->RowCount());
  for (int row = 0; row < lb->RowCount(); ++row) texts.append(lb->topLevelItem(row)->text(1));
  return texts;
}

std::vector<std::string> NewEntries(const QStringList& listed, const std::vector<std::string>& entries) {
  QSet<QString> seen;
  seen.reserve(listed.size() + static_cast<qsizetype>(entries.size()));
  for (const QString& text : listed) seen.insert(text.toCaseFolded());
  std::vector<std::string> added;
  for (const std::string& entry : entries) {
    if (entry.empty()) {
      added.push_back(entry);
      continue;
    }
    const QString folded = QString::fromStdString(entry).toCaseFolded();
    if (seen.contains(folded)) continue;
    seen.insert(folded);
    added.push_back(entry);
  }
  return added;
}

void AppendRows(ui::ListBox* lb, std::span<const std::string> entries) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(entries.size());
  for (const std::string& entry : entries) rows.push_back({modFilterLists::kNewKey, entry});
  lb->AddRows(rows);
}

}  // namespace listentries
