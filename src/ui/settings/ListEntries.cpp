/*
 * Edits list boxes whose rows hold a key in column 0, a text in column 1 and, in the lists with
 * weights, a weight in column 2. An edit rewrites the text or weight but leaves the key, so a
 * changed row is still known by it. The keys of deleted rows go to a queue the caller owns, and
 * nothing here writes to storage. Adding or editing looks for a typed text in column 1 first, and
 * a match selects the row found instead of making a second one.
 */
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

// A key as the lists hold it in column 0: its leading number ("-1" for a new row), 0 when
// the text holds none.
int32_t KeyOf(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

}  // namespace

std::vector<std::string> Listed(const ui::ListBox* lb) { return lb->ColumnCells(1); }

// Compares case-folded text with the list and with the entries already taken, keeping the input
// order. Empty entries skip the test and all pass: with "Spam" listed, the entries "spam", "Ham",
// "", "HAM", "" give "Ham", "", "".
std::vector<std::string> NewEntries(const std::vector<std::string>& listed, const std::vector<std::string>& entries) {
  QSet<QString> seen;
  seen.reserve(static_cast<qsizetype>(listed.size() + entries.size()));
  for (const std::string& text : listed) seen.insert(QString::fromStdString(text).toCaseFolded());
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
  return lb != nullptr && !text.empty() && lb->FindRow(1, text) != -1;
}

void HighLight(ui::ListBox* lb, const std::string& text) {
  if (lb == nullptr) return;
  if (const int row = lb->FindRow(1, text); row != -1) lb->ListIndex(row);
}

void AddLB_EFPair(ui::ListBox* lb, ui::EditField* ef) {
  if (lb == nullptr || ef == nullptr) return;
  const std::string text = ef->Text();
  if (text.empty()) {
    lb->AddRow("-1");
    const int n = lb->LastIndex();
    // The number is the new row's own index: with three rows present n is 3, and the text is "New
    // Item #3".
    lb->Cell(n, 1, "New Item #" + std::to_string(n));
    lb->ListIndex(n);
    // With the row selected and its name in the field, EditLB_EFPair can rename it straight away.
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
  // An unchanged text matches a row too, so nothing is written then.
  if (IsCopy(lb, text)) {
    HighLight(lb, text);
  } else {
    lb->Cell(selected, 1, text);
    lb->ListIndex(-1);
  }
}

void DelLB_EFPair(ui::ListBox* lb, std::vector<int32_t>& deleteQueue) {
  if (lb == nullptr) return;
  // The keys in row order, as removing the first selected row until none is would queue them,
  // and the rows removed in one pass.
  const std::vector<int> rows = lb->SelectedRows();
  // The keys are read before RemoveRows, while the indexes still point at these rows. New rows are
  // queued as well: "12" and "-1" add 12 and -1.
  for (int row : rows) deleteQueue.push_back(KeyOf(lb->Cell(row, 0)));
  lb->RemoveRows(rows);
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
    // A blank weight becomes "1" here, whereas EditLB_EFEFPair changes nothing when the weight is
    // blank.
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
    // A word left as it is counts as a copy, so this write is what lets the weight alone be
    // changed.
    lb->Cell(selected, 2, w);
    HighLight(lb, text);
  } else {
    lb->Cell(selected, 1, text);
    lb->Cell(selected, 2, w);
    lb->ListIndex(-1);
  }
}

}  // namespace listentries
