#include "ui/settings/ListEntries.h"

#include <QSet>
#include <QString>
#include <cstdlib>

#include "core/modFilterLists.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/Runner.h"

namespace listentries {

namespace {

bool SameText(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// A key as the lists hold it in column 0: its leading number ("-1" for a new row), 0 when
// the text holds none.
int32_t KeyOf(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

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


bool IsCopy(ui::ListBox* lb, const std::string& text) {
  if (lb == nullptr || text.empty()) return false;
  for (int row = 0; row < lb->RowCount(); ++row) {
    if (SameText(lb->Cell(row, 1), text)) return true;
  }
  return false;
}

void HighLight(ui::ListBox* lb, const std::string& text) {
  if (lb == nullptr) return;
  for (int row = 0; row < lb->RowCount(); ++row) {
    if (SameText(lb->Cell(row, 1), text)) {
      lb->ListIndex(row);
      return;
    }
  }
}

void AddLB_EFPair(ui::ListBox* lb, ui::EditField* ef) {
  if (lb == nullptr || ef == nullptr) return;
  const std::string text = ef->Text();
  if (text.empty()) {
    lb->AddRow("-1");
    const int n = lb->LastIndex();
    lb->Cell(n, 1, "New Item #" + std::to_string(n));
    lb->ListIndex(n);
    ef->Text(lb->Cell(n, 1));
  } else if (IsCopy(lb, text)) {
    HighLight(lb, text);
    ui::Beep();
  } else {
    lb->AddRow(std::vector<std::string>{"-1", text});
    lb->ListIndex(lb->LastIndex());
    ef->Text("");
  }
}

void EditLB_EFPair(ui::ListBox* lb, ui::EditField* ef) {
  if (lb == nullptr || ef == nullptr) return;
  const int selected = lb->ListIndex();
  const std::string text = ef->Text();
  if (selected == -1 || text.empty()) return;
  if (IsCopy(lb, text)) {
    HighLight(lb, text);
  } else {
    lb->Cell(selected, 1, text);
    lb->ListIndex(-1);
  }
}

void DelLB_EFPair(ui::ListBox* lb, std::vector<int32_t>& deleteQueue) {
  if (lb == nullptr) return;
  while (lb->ListIndex() != -1) {
    const int row = lb->ListIndex();
    const int before = lb->RowCount();
    deleteQueue.push_back(KeyOf(lb->Cell(row, 0)));
    lb->RemoveRow(row);
    if (lb->RowCount() >= before) break;  // nothing was removed: stop rather than loop
  }
}

void AddLB_EFEFPair(ui::ListBox* lb, ui::EditField* word, ui::EditField* weight) {
  if (lb == nullptr || word == nullptr || weight == nullptr) return;
  const std::string text = word->Text();
  if (text.empty()) {
    lb->AddRow("-1");
    const int n = lb->LastIndex();
    lb->Cell(n, 1, "New Item #" + std::to_string(n));
    lb->Cell(n, 2, "1");
    lb->ListIndex(n);
    word->Text(lb->Cell(n, 1));
    weight->Text(lb->Cell(n, 2));
  } else if (IsCopy(lb, text)) {
    HighLight(lb, text);
    ui::Beep();
  } else {
    const std::string w = weight->Text();
    lb->AddRow(std::vector<std::string>{"-1", text, w.empty() ? "1" : w});
    lb->ListIndex(lb->LastIndex());
    word->Text("");
    weight->Text("");
  }
}

void EditLB_EFEFPair(ui::ListBox* lb, ui::EditField* word, ui::EditField* weight) {
  if (lb == nullptr || word == nullptr || weight == nullptr) return;
  const int selected = lb->ListIndex();
  const std::string text = word->Text();
  const std::string w = weight->Text();
  if (selected == -1 || text.empty() || w.empty()) return;
  if (IsCopy(lb, text)) {
    lb->Cell(selected, 2, w);
    HighLight(lb, text);
  } else {
    lb->Cell(selected, 1, text);
    lb->Cell(selected, 2, w);
    lb->ListIndex(-1);
  }
}

}  // namespace listentries
