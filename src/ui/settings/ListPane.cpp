#include "ui/settings/ListPane.h"

#include <QPainter>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/App.h"
#include "platform/Text.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/RegExTestWindow.h"
#include "ui/windows/Controls.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"
#include "ui/windows/Window.h"

ListPane::ListPane(const ui::Window& window, const Names& names, std::vector<int32_t>& deleteQueue, bool& changed)
    : m_window(window), m_names(names), m_deleteQueue(deleteQueue), m_changed(changed) {}

ui::ListBox* ListPane::List() const { return m_window.FindAs<ui::ListBox>(m_names.listBox); }
ui::EditField* ListPane::Field() const { return m_window.FindAs<ui::EditField>(m_names.editField); }
ui::BevelButton* ListPane::UpdateButton() const { return m_window.FindAs<ui::BevelButton>(m_names.updateButton); }
ui::BevelButton* ListPane::DeleteButton() const { return m_window.FindAs<ui::BevelButton>(m_names.deleteButton); }
ui::Canvas* ListPane::SearchCanvas() const { return m_window.FindAs<ui::Canvas>(m_names.searchCanvas); }
ui::EditField* ListPane::SearchField() const { return m_window.FindAs<ui::EditField>(m_names.searchField); }

// --- The list box --------------------------------------------------------------------------

bool ListPane::PaintStripe(ui::Graphics& g, int row) const {
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, m_names.stripe);
  return false;
}

void ListPane::SelectionChanged() const {
  ui::ListBox* lb = List();
  const int row = lb->ListIndex();
  Field()->Text(row != -1 ? lb->Cell(row, 1) : "");
  UpdateButton()->setEnabled(row != -1);
  DeleteButton()->setEnabled(row != -1);
}

bool ListPane::ListKeyDown(const std::string& key) const {
  if (text::Equal(key, "a")) {
    List()->SelectEveryRow();
  }
  return true;
}

// --- The buttons -----------------------------------------------------------------------------

void ListPane::Add() {
  listentries::AddLB_EFPair(List(), Field());
  m_changed = true;
}

void ListPane::Update() {
  listentries::EditLB_EFPair(List(), Field());
  m_changed = true;
}

void ListPane::Delete() {
  listentries::DelLB_EFPair(List(), m_deleteQueue);
  m_changed = true;
}

void ListPane::Import() {
  if (ImportFile()) m_changed = true;
}

void ListPane::Test() const {
  RegExTestWindow* window = RegExTestWindow::RegExTestWindowInstance();
  window->eFld(Field());
  window->show();
  window->raise();
  window->activateWindow();
}

void ListPane::Export() const {
  auto file = ui::CurrentRunner().ChooseFileToSave({.title = m_names.exportTitle,
                                                    .prompt = m_names.exportPrompt,
                                                    .folder = "/",
                                                    .suggestedName = m_names.exportFile});
  if (!file) return;
  ui::WaitCursor wait;
  ui::ListBox* lb = List();
  std::vector<std::string> entries;
  entries.reserve(static_cast<size_t>(lb->RowCount()));
  for (int row = 0; row < lb->RowCount(); ++row) entries.push_back(lb->Cell(row, 1));
  if (!modFilterLists::WriteListFile(*file, entries, m_names.exportTrimmed)) {
    const int error = errno;
    App::Event_UnhandledException(error, "Cannot create " + *file + ": " + std::strerror(error));
  }
}

bool ListPane::ImportFile() const {
  auto file = ui::CurrentRunner().ChooseFileToOpen(
      {.title = m_names.importTitle, .prompt = "Select Import File", .folder = "/", .suggestedName = {}, .filter = {}});
  if (!file) return false;
  auto lines = modFilterLists::ReadListFile(*file);
  if (!lines) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*file, ec);
    ui::MsgBox("error opening " + (ec ? *file : absolute.string()));
    return false;
  }
  ui::WaitCursor wait;
  AppendNew(*lines);
  return true;
}

void ListPane::AppendNew(const std::vector<std::string>& entries) const {
  ui::ListBox* lb = List();
  listentries::AppendRows(lb, listentries::NewEntries(listentries::Listed(lb), entries));
}

// --- Search ----------------------------------------------------------------------------------

bool ListPane::SearchIconMouseDown() const {
  const ui::Picture active = ui::LoadPicture("search.png");
  // Without the pictures the field's text tells the icon's state.
  const bool searches = active ? SearchCanvas()->Backdrop() == active : !SearchField()->Text().empty();
  if (searches) Search(SearchField()->Text());
  return false;
}

bool ListPane::SearchKeyDown(const std::string& key) const {
  const bool isReturn = key == "\r" || key == "\n";
  if (!isReturn || SearchField()->Text().empty()) return false;
  Search(SearchField()->Text());
  return true;
}

void ListPane::SearchTextChanged() const {
  SearchCanvas()->Backdrop(ui::LoadPicture(SearchField()->Text().empty() ? "search_inactive.png" : "search.png"));
}

void ListPane::Search(const std::string& searched) const {
  ui::ListBox* lb = List();
  const int count = lb->RowCount();
  const int selected = lb->ListIndex();
  int start = 0;
  if (selected != -1) start = selected < count - 1 ? selected + 1 : selected;
  for (int row = start; row < count; ++row) {
    if (text::Contains(lb->Cell(row, 1), searched)) {
      lb->ListIndex(row);
      return;
    }
  }
  if (count > 0) lb->ListIndex(-1);
}

void ListPane::Highlight(const std::string& text) const { listentries::HighLight(List(), text); }

// --- Load and save ---------------------------------------------------------------------------

void ListPane::Load(bool emptyFirst) const {
  UpdateButton()->setEnabled(false);
  DeleteButton()->setEnabled(false);
  ui::ListBox* lb = List();
  if (emptyFirst) lb->DeleteAllRows();
  auto rows = modFilterLists::Load(m_names.list);
  if (!rows) return;
  for (const modFilterLists::Row& row : *rows) lb->AddRow(std::vector<std::string>{row.key, row.text});
}

void ListPane::Save() {
  if (!m_changed) return;
  m_changed = false;
  std::vector<modFilterLists::Row> rows = Rows();
  const bool saved = modFilterLists::Save(m_names.list, m_deleteQueue, rows);
  Stored(rows, saved);
}

std::vector<modFilterLists::Row> ListPane::Rows() const {
  ui::ListBox* lb = List();
  std::vector<modFilterLists::Row> rows;
  rows.reserve(static_cast<size_t>(lb->RowCount()));
  for (int row = 0; row < lb->RowCount(); ++row) rows.push_back({lb->Cell(row, 0), lb->Cell(row, 1)});
  return rows;
}

void ListPane::Stored(const std::vector<modFilterLists::Row>& rows, bool saved) {
  ui::ListBox* lb = List();
  for (int row = 0; row < lb->RowCount() && row < static_cast<int>(rows.size()); ++row) {
    if (lb->Cell(row, 0) != rows[row].key) lb->Cell(row, 0, rows[row].key);
  }
  if (saved) {
    m_deleteQueue.clear();
    m_changed = false;
  } else {
    m_changed = true;
  }
}
