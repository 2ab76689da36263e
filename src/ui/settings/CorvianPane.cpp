#include "ui/settings/CorvianPane.h"

#include <QColor>
#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "classifiers/modCorvianLists.h"
#include "core/App.h"
#include "core/WriteWatch.h"
#include "core/modDatabase.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modWindowThread.h"
#include "rating/modRatingHelper.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/TextProperty.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"

using modCorvianLists::WordList;
using modCorvianLists::WordRow;

namespace {

constexpr const char* kThresholdTakes = "The rating threshold is a number from 1 to 99.";

const QColor kTrainingBand(0xED, 0xF3, 0xFE);
const QColor kGoodBand(0xE4, 0xFF, 0xF4);
const QColor kBadBand(0xFF, 0xE5, 0xE9);

// The leading number of a text (an optional sign and digits), 0 when it has none.
int64_t LeadingNumber(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// A key cell as the data side takes it: below -1 when it is no whole number.
int64_t KeyCell(const std::string& text) {
  auto key = modHelpers::WholeNumber(text);
  return key && *key >= -1 ? *key : INT64_MIN;
}

bool PaintBand(ui::Graphics& g, int row, const QColor& colour) {
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, colour);
  return false;
}

bool CompareNumbers(ui::ListBox* lb, int row1, int row2, int column, int& result) {
  const int64_t a = LeadingNumber(lb->Cell(row1, column));
  const int64_t b = LeadingNumber(lb->Cell(row2, column));
  result = a < b ? -1 : (a > b ? 1 : 0);
  return true;
}

// Selects every row on the letter a; every key counts as handled.
bool SelectAllKey(ui::ListBox* lb, const std::string& key) {
  if (lb != nullptr && (key == "a" || key == "A")) lb->selectAll();
  return true;
}

// The rows of a word table as a list box shows them: key, word, weight.
ui::ListRows ListOf(const std::vector<WordRow>& words) {
  ui::ListRows rows;
  rows.Reserve(words.size());
  for (const WordRow& row : words) rows.Add({std::to_string(row.key), row.word, row.weight});
  return rows;
}

std::vector<int64_t> SelectedKeys(ui::ListBox* lb) {
  std::vector<int64_t> keys;
  if (lb == nullptr) return keys;
  for (int row : lb->SelectedRows()) keys.push_back(LeadingNumber(lb->Cell(row, 0)));
  return keys;
}

// Writes a status into the rows of the keys given and repaints the list.
void MarkStatus(ui::ListBox* lb, const std::vector<int64_t>& keys, modDatabase::TrainingStatus status) {
  if (lb == nullptr || keys.empty()) return;
  std::unordered_map<int64_t, int> rowOf;
  for (int row = 0; row < lb->RowCount(); ++row) rowOf.emplace(LeadingNumber(lb->Cell(row, 0)), row);
  for (int64_t key : keys) {
    auto it = rowOf.find(key);
    if (it != rowOf.end()) lb->Cell(it->second, 1, std::to_string(modDatabase::Stored(status)));
  }
  lb->viewport()->update();
}

void Enable(std::initializer_list<ui::BevelButton*> buttons, bool enabled) {
  for (ui::BevelButton* b : buttons) {
    if (b != nullptr) b->setEnabled(enabled);
  }
}

// The pane of the settings window open now (GUI thread only), or null: a work's end may come
// after the pane that started it has gone.
CorvianPane* OpenPane() {
  PaneFrame* frame = PaneFrame::OpenFrame();
  return frame != nullptr ? dynamic_cast<CorvianPane*>(frame->Pane("Corvian")) : nullptr;
}

}  // namespace

CorvianPane::CorvianPane(ui::Window& window, PaneFrame& frame) : SettingsPane(window), m_frame(frame) {}

CorvianPane::~CorvianPane() = default;

void CorvianPane::Bind() {
  On("GoodwordlistListBox", &ui::ListBox::CellBackgroundPaint, this,
     &CorvianPane::GoodwordlistListBox_CellBackgroundPaint);
  On("GoodwordlistListBox", &ui::ListBox::Change, this, &CorvianPane::GoodwordlistListBox_Change);
  On("GoodwordlistListBox", &ui::ListBox::CompareRows, this, &CorvianPane::GoodwordlistListBox_CompareRows);
  On("GoodwordlistListBox", &ui::ListBox::KeyDown, this, &CorvianPane::GoodwordlistListBox_KeyDown);
  On("GoodwordsAddButton", &ui::BevelButton::Action, this, &CorvianPane::GoodwordsAddButton_Action);
  On("GoodwordsDeleteButton", &ui::BevelButton::Action, this, &CorvianPane::GoodwordsDeleteButton_Action);
  On("GoodwordsEditButton", &ui::BevelButton::Action, this, &CorvianPane::GoodwordsEditButton_Action);
  On("BadwordlistListBox", &ui::ListBox::CellBackgroundPaint, this,
     &CorvianPane::BadwordlistListBox_CellBackgroundPaint);
  On("BadwordlistListBox", &ui::ListBox::Change, this, &CorvianPane::BadwordlistListBox_Change);
  On("BadwordlistListBox", &ui::ListBox::CompareRows, this, &CorvianPane::BadwordlistListBox_CompareRows);
  On("BadwordlistListBox", &ui::ListBox::KeyDown, this, &CorvianPane::BadwordlistListBox_KeyDown);
  On("BadwordsAddButton", &ui::BevelButton::Action, this, &CorvianPane::BadwordsAddButton_Action);
  On("BadwordsDeleteButton", &ui::BevelButton::Action, this, &CorvianPane::BadwordsDeleteButton_Action);
  On("BadwordsEditButton", &ui::BevelButton::Action, this, &CorvianPane::BadwordsEditButton_Action);
  On("TrainingListBox", &ui::ListBox::CellBackgroundPaint, this, &CorvianPane::TrainingListBox_CellBackgroundPaint);
  On("TrainingListBox", &ui::ListBox::CellTextPaint, this, &CorvianPane::TrainingListBox_CellTextPaint);
  On("TrainingListBox", &ui::ListBox::Change, this, &CorvianPane::TrainingListBox_Change);
  On("TrainingListBox", &ui::ListBox::CompareRows, this, &CorvianPane::TrainingListBox_CompareRows);
  On("TrainingListBox", &ui::ListBox::KeyDown, this, &CorvianPane::TrainingListBox_KeyDown);
  On("TrainGoodBevelButton", &ui::BevelButton::Action, this, &CorvianPane::TrainGoodBevelButton_Action);
  On("TrainBadBevelButton", &ui::BevelButton::Action, this, &CorvianPane::TrainBadBevelButton_Action);
  On("TrainTestBevelButton", &ui::BevelButton::Action, this, &CorvianPane::TrainTestBevelButton_Action);
  On("TrainDeleteBevelButton", &ui::BevelButton::Action, this, &CorvianPane::TrainDeleteBevelButton_Action);
  On("RemoveDeletedTrainingMessagesBevelButton", &ui::BevelButton::Action, this,
     &CorvianPane::RemoveDeletedTrainingMessagesBevelButton_Action);
  On("FinishTrainingBevelButton", &ui::BevelButton::Action, this, &CorvianPane::FinishTrainingBevelButton_Action);
  On("RatingThresholdEditField", &ui::EditField::TextChange, this, &CorvianPane::RatingThresholdEditField_TextChange);
  // Its two-digit mask refuses a third digit: said, so that "100" is not taken for 10 unseen.
  if (ui::EditField* threshold = RatingThresholdEditField()) threshold->RefusalText(kThresholdTakes);
  On("RatingThresholdUpDownArrows", &ui::UpDownArrows::Up, this, &CorvianPane::RatingThresholdUpDownArrows_Up);
  On("RatingThresholdUpDownArrows", &ui::UpDownArrows::Down, this, &CorvianPane::RatingThresholdUpDownArrows_Down);
  if (SmartSplitter* bar = SmartSplitter1()) bar->events.Open = [this] { SmartSplitter1_Open(); };
  m_window.AddMenuHandler("PasteBadItem", [this] { return _PasteBadItem_Action(); });
  m_window.AddMenuHandler("PasteGoodItem", [this] { return _PasteGoodItem_Action(); });
}

void CorvianPane::Opened() {
  Enable({GoodwordsEditButton(), GoodwordsDeleteButton(), BadwordsEditButton(), BadwordsDeleteButton(),
          TrainBadBevelButton(), TrainGoodBevelButton(), TrainTestBevelButton(), TrainDeleteBevelButton()},
         false);
}

void CorvianPane::Closed() {
  m_corvianCursor.reset();
  m_handOverCursor.reset();
  m_bCloseAfterHandOver = false;
  // Nothing shows what a read of the lists under way would bring.
  m_bListsReadAgain = false;
  if (m_listsRead) m_listsRead->RequestStop();
}

// --- word lists --------------------------------------------------------------------------

bool CorvianPane::GoodwordlistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return PaintBand(g, row, kGoodBand);
}
bool CorvianPane::BadwordlistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return PaintBand(g, row, kBadBand);
}

namespace {

// The controls of one of the two word lists, which work alike.
struct WordListControls {
  ui::ListBox* list;
  ui::EditField* word;
  ui::EditField* weight;
  ui::EditField* total;
  ui::BevelButton* update;
  ui::BevelButton* remove;
};

WordListControls WordListOf(const CorvianPane& w, bool good) {
  if (good) {
    return {w.GoodwordlistListBox(), w.GoodwordWordEditField(), w.GoodwordWeightEditField(),
            w.GoodwordsTotalEditField(), w.GoodwordsEditButton(), w.GoodwordsDeleteButton()};
  }
  return {w.BadwordlistListBox(), w.BadwordWordEditField(), w.BadwordWeightEditField(),
          w.BadwordsTotalEditField(), w.BadwordsEditButton(), w.BadwordsDeleteButton()};
}

void ShowTotal(const WordListControls& c) {
  if (c.list && c.total) c.total->Text(std::to_string(c.list->RowCount()));
}

}  // namespace

void CorvianPane::WordListChanged(bool good) {
  const WordListControls c = WordListOf(*this, good);
  if (c.list == nullptr) return;
  const int row = c.list->ListIndex();
  if (row != -1) {
    const std::string w = c.list->Cell(row, 1);
    const std::string n = c.list->Cell(row, 2);
    if (c.word != nullptr && !w.empty()) c.word->Text(w);
    if (c.weight != nullptr && !n.empty()) c.weight->Text(n);
    Enable({c.update, c.remove}, !m_bCorvianWorking && !m_bCorvianListsAwaited);
  } else {
    if (c.word != nullptr) c.word->Text("");
    if (c.weight != nullptr) c.weight->Text("");
    Enable({c.update, c.remove}, false);
  }
}

void CorvianPane::AddWord(bool good) {
  if (!ListsTakeEdits()) return;
  const WordListControls c = WordListOf(*this, good);
  listentries::AddLB_EFEFPair(c.list, c.word, c.weight);
  ShowTotal(c);
  MarkChanged();
}

void CorvianPane::UpdateWord(bool good) {
  if (!ListsTakeEdits()) return;
  const WordListControls c = WordListOf(*this, good);
  // The stored row written into is one the save writes.
  if (c.list != nullptr && c.list->ListIndex() != -1) {
    const int64_t key = KeyCell(c.list->Cell(c.list->ListIndex(), 0));
    if (key >= 0) (good ? m_editedGood : m_editedBad).insert(key);
  }
  listentries::EditLB_EFEFPair(c.list, c.word, c.weight);
  MarkChanged();
}

void CorvianPane::DeleteWords(bool good) {
  if (!ListsTakeEdits()) return;
  const WordListControls c = WordListOf(*this, good);
  listentries::DelLB_EFPair(c.list, good ? m_aDeleteGoodwordList : m_aDeleteBadwordList);
  ShowTotal(c);
  MarkChanged();
}

void CorvianPane::GoodwordlistListBox_Change() { WordListChanged(true); }
void CorvianPane::BadwordlistListBox_Change() { WordListChanged(false); }
bool CorvianPane::GoodwordlistListBox_CompareRows(int row1, int row2, int column, int& result) {
  return column == 2 && GoodwordlistListBox() != nullptr &&
         CompareNumbers(GoodwordlistListBox(), row1, row2, column, result);
}
bool CorvianPane::BadwordlistListBox_CompareRows(int row1, int row2, int column, int& result) {
  return column == 2 && BadwordlistListBox() != nullptr &&
         CompareNumbers(BadwordlistListBox(), row1, row2, column, result);
}
bool CorvianPane::GoodwordlistListBox_KeyDown(const std::string& key) {
  return SelectAllKey(GoodwordlistListBox(), key);
}
bool CorvianPane::BadwordlistListBox_KeyDown(const std::string& key) {
  return SelectAllKey(BadwordlistListBox(), key);
}

void CorvianPane::GoodwordsAddButton_Action() { AddWord(true); }
void CorvianPane::GoodwordsEditButton_Action() { UpdateWord(true); }
void CorvianPane::GoodwordsDeleteButton_Action() { DeleteWords(true); }
void CorvianPane::BadwordsAddButton_Action() { AddWord(false); }
void CorvianPane::BadwordsEditButton_Action() { UpdateWord(false); }
void CorvianPane::BadwordsDeleteButton_Action() { DeleteWords(false); }

struct CorvianPane::WordLists {
  ui::ListRows good;
  ui::ListRows bad;
  // The trainings from outside as the read began.
  modCorvianLists::OutsideTrainings before;
};

std::shared_ptr<CorvianPane::WordLists> CorvianPane::ReadWordLists(std::stop_token stop) {
  auto lists = std::make_shared<WordLists>();
  lists->before = modCorvianLists::OutsideTrainingsNow();
  lists->good = ListOf(modCorvianLists::LoadWordList(WordList::Good, stop));
  lists->bad = ListOf(modCorvianLists::LoadWordList(WordList::Bad, stop));
  return lists;
}

void CorvianPane::ShowWordLists(const std::shared_ptr<WordLists>& lists) {
  const uint64_t shown = ++m_nWordListLoads;  // a read begun before shows nothing over these
  // Edits that could not be stored before a training from outside go with the rows they were
  // made on: said, not dropped unseen.
  if (Changed() && (HoldsListEdits(true) || HoldsListEdits(false))) {
    modHelpers::ShowErrorDialog("Error saving the word lists.",
                                "The edits of the word lists could not be stored before a training changed the "
                                "lists; the lists are shown as stored, without them.\r\n");
  }
  const auto show = [this](bool good, ui::ListRows& rows) {
    const WordListControls c = WordListOf(*this, good);
    if (c.list != nullptr) c.list->ReplaceRows(std::move(rows));
    ShowTotal(c);
  };
  m_bCorvianListsAwaited = true;
  EnableCorvianControls();
  show(true, lists->good);
  // The bad words in the next turn of the event loop: a list lays itself out over all its rows
  // as it takes them, and both in one turn would keep the window from answering twice as long.
  Post([this, shown, show, lists] {
    if (shown != m_nWordListLoads) return;  // a later read or training shows its own
    show(false, lists->bad);
    ForgetDeletedWords();
    m_bHandedListsStored = false;
    // Read while a training from outside ran, or since one began: they may predate its save,
    // which may renumber their rows. They take no edit until its end has them read again.
    const modCorvianLists::OutsideTrainings now = modCorvianLists::OutsideTrainingsNow();
    m_bCorvianListsAwaited = lists->before.running > 0 || now.running > 0 || now.begun != lists->before.begun;
    EnableWordLists(true);
    EnableCorvianControls();
  });
}

void CorvianPane::CloseWordListsForOutsideTraining() {
  // A read under way may end before the training has saved: it is stale, and the training's end
  // reads the lists again.
  ++m_nWordListLoads;
  m_bListsReadAgain = false;
  if (m_listsRead) m_listsRead->RequestStop();
  m_bCorvianListsAwaited = true;
  EnableCorvianControls();
}

void CorvianPane::ForgetDeletedWords() {
  m_aDeleteGoodwordList.clear();
  m_aDeleteBadwordList.clear();
  m_editedGood.clear();
  m_editedBad.clear();
}

void CorvianPane::ReloadCorvianLists() {
  ++m_nWordListLoads;
  // The buttons that edit the lists wait for the rows; the lists themselves stay as they are
  // (a list that goes disabled would hand the keyboard to another control).
  m_bCorvianListsAwaited = true;
  EnableCorvianControls();
  // One read at a time: the one under way, which this one makes stale, stops, and this one
  // follows it (trainings from outside in a row ask for many).
  if (m_listsRead) {
    m_listsRead->RequestStop();
    m_bListsReadAgain = true;
    return;
  }
  ReadCorvianLists();
}

void CorvianPane::ReadCorvianLists() {
  const uint64_t load = m_nWordListLoads;
  m_bListsReadAgain = false;
  m_listsRead = RunWork(
      "the read of the word lists",
      [this, load](std::stop_token stop) -> Done {
        auto lists = ReadWordLists(stop);
        if (stop.stop_requested()) return nullptr;
        return [this, load, lists](bool open) {
          // A later read (or a training's lists) is shown instead.
          if (open && load == m_nWordListLoads) ShowWordLists(lists);
        };
      },
      [this](bool open) {
        if (!open) return;
        m_listsRead.reset();
        if (m_bListsReadAgain) {
          ReadCorvianLists();
        } else {
          EnableCorvianControls();
        }
      });
}

void CorvianPane::ReadThreshold() {
  m_bThresholdAwaited = true;
  EnableCorvianControls();
  LoadOnWorker("the read of the threshold", [this] {
    return [this, threshold = modCorvianLists::LoadThreshold()] {
      m_bThresholdAwaited = false;
      ShowThreshold(threshold);
      EnableCorvianControls();
    };
  });
}

void CorvianPane::EnableWordLists(bool enabled) {
  for (ui::ListBox* lb : {GoodwordlistListBox(), BadwordlistListBox()}) {
    if (lb != nullptr) lb->setEnabled(enabled);
  }
}

void CorvianPane::ShowThreshold(std::optional<int64_t> threshold) {
  ui::EditField* field = RatingThresholdEditField();
  if (!threshold || field == nullptr) return;
  const std::string text = std::to_string(*threshold);
  // Loaded, not edited.
  const bool changed = Changed();
  if (field->Text() != text) field->Text(text);
  MarkChanged(changed);
}

void CorvianPane::Load() {
  m_aUnsavedSaid.clear();
  LoadWordLists();
  LoadTrainingMessages();
}

void CorvianPane::LoadWordLists() {
  InstallTrainingHooks();
  // Both read on workers. A training that a closed window started may be writing the file:
  // nothing here waits for it, and the lists come when it has ended.
  ReadThreshold();
  if (!AwaitCorvianWork()) ReloadCorvianLists();
}

void CorvianPane::InstallTrainingHooks() {
  // A filter trained outside the window (a script) saves the pane's edits first and
  // reloads its lists after.
  modCorvianLists::SetTrainingHooks(
      [] {
        // Handed over on the window's thread without touching the file: the training's thread
        // stores them, and waits for the file's lock and busy time there.
        std::optional<modCorvianLists::PaneEdits> edits;
        modWindowThread::RunAndWait([&edits] {
          if (CorvianPane* pane = OpenPane()) edits = pane->HandOverEditsForOutsideTraining();
        });
        return edits;
      },
      [](bool stored, const std::string& failure) {
        modWindowThread::Post([stored, failure] {
          CorvianPane* pane = OpenPane();
          if (pane != nullptr && pane->m_bEditsHandedOver) return pane->HandedOverEditsStored(stored, failure);
          // The window that handed them over went meanwhile (a close waits for them, a quit
          // does not): what it held and could not store is said.
          if (!stored)
            modHelpers::ShowErrorDialog("Error saving the Corvian filter's edits.",
                                        failure + "\r\nThe edits were not stored before a training from outside "
                                                  "the window, and the window has closed since: they are lost.");
        });
      },
      [] {
        modWindowThread::Post([] {
          CorvianPane* pane = OpenPane();
          if (pane == nullptr || pane->m_bCorvianWorking) return;
          pane->ReloadCorvianLists();
        });
      });
}

// --- saving ------------------------------------------------------------------------------

CorvianPane::ChangedRows CorvianPane::ChangedRowsOf(bool good) const {
  ChangedRows changed;
  ui::ListBox* lb = good ? GoodwordlistListBox() : BadwordlistListBox();
  if (lb == nullptr) return changed;
  const std::set<int64_t>& edited = good ? m_editedGood : m_editedBad;
  for (int row = 0; row < lb->RowCount(); ++row) {
    const int64_t key = KeyCell(lb->Cell(row, 0));
    // A row added since the lists were read, or one whose key is no number (the save skips it).
    if (key < 0 || edited.count(key) != 0) {
      changed.rows.push_back({key, lb->Cell(row, 1), lb->Cell(row, 2)});
      changed.at.push_back(row);
    }
  }
  return changed;
}

bool CorvianPane::HoldsListEdits(bool good) const {
  // Handed over and stored: the rows shown wait for the read that shows them as stored.
  if (m_bHandedListsStored) return false;
  return !(good ? m_aDeleteGoodwordList : m_aDeleteBadwordList).empty() || !ChangedRowsOf(good).rows.empty();
}

CorvianPane::PendingEdits CorvianPane::CollectEdits() const {
  // While a training runs, its save may renumber the word rows and the lists show the counts
  // from before it. They hold no edit then (the training saved them first, and they cannot
  // be edited meanwhile), and none either while they are still being read: only the threshold
  // is written.
  PendingEdits pending;
  pending.lists = ListsTakeEdits();
  if (pending.lists) {
    pending.edits.deletedGood = m_aDeleteGoodwordList;
    pending.edits.deletedBad = m_aDeleteBadwordList;
    pending.good = ChangedRowsOf(true);
    pending.bad = ChangedRowsOf(false);
    pending.edits.good = pending.good.rows;
    pending.edits.bad = pending.bad.rows;
  }
  if (RatingThresholdEditField() != nullptr && !m_bThresholdAwaited)
    pending.edits.threshold = RatingThresholdEditField()->Text();
  return pending;
}

void CorvianPane::Save() {
  // Edits handed to a training from outside are being stored: a save now could store them twice,
  // or store later ones before them.
  if (!Changed() || m_bEditsHandedOver) return;
  MarkChanged(false);
  PendingEdits pending = CollectEdits();
  const auto saved = modCorvianLists::SaveWordEdits(pending.edits);
  if (!saved.ok) {
    // Nothing was stored: the edits stay pending for the next save.
    MarkChanged();
    return;
  }
  if (!pending.lists) {
    // Edits the lists held before they closed (their save failed) are still not stored.
    if (HoldsListEdits(true) || HoldsListEdits(false)) MarkChanged();
    return;
  }
  // A second save must neither insert these rows again nor repeat the deletes; the rows now
  // hold what the file holds.
  for (const auto& [lb, changed, keys] : {std::tuple{GoodwordlistListBox(), &pending.good, &saved.good},
                                          std::tuple{BadwordlistListBox(), &pending.bad, &saved.bad}}) {
    for (size_t i = 0; lb != nullptr && i < changed->rows.size() && i < keys->size(); ++i) {
      if ((*keys)[i] != changed->rows[i].key && (*keys)[i] != -1) lb->Cell(changed->at[i], 0, std::to_string((*keys)[i]));
    }
  }
  ForgetDeletedWords();
}

std::optional<modCorvianLists::PaneEdits> CorvianPane::HandOverEditsForOutsideTraining() {
  std::optional<modCorvianLists::PaneEdits> handed;
  // A copy: the lists keep the edited rows until the pane hears that they were stored. Edits
  // made meanwhile mark the pane changed again.
  if (Changed()) {
    PendingEdits pending = CollectEdits();
    MarkChanged(false);
    m_bEditsHandedOver = true;
    handed = std::move(pending.edits);
  }
  CloseWordListsForOutsideTraining();
  return handed;
}

void CorvianPane::HandedOverEditsStored(bool stored, const std::string& failure) {
  if (!m_bEditsHandedOver) return;
  m_bEditsHandedOver = false;
  m_handOverCursor.reset();
  const bool close = std::exchange(m_bCloseAfterHandOver, false);
  if (stored) {
    // The lists are read again after the training, with the stored rows and their keys.
    ForgetDeletedWords();
    m_bHandedListsStored = true;
    if (close) m_window.Close();
    return;
  }
  // Nothing was trained: the rows keep their keys, and the lists take edits again.
  MarkChanged();
  m_bCorvianListsAwaited = false;
  EnableWordLists(true);
  EnableCorvianControls();
  modHelpers::ShowErrorDialog("Error saving the Corvian filter's edits.",
                              failure + "\r\nThe edits of the word lists could not be stored, so the training from "
                                        "outside the window did not run (it was answered that it failed). They stay "
                                        "in the window: closing it stores them, or says why it cannot.");
}

bool CorvianPane::SaveCorvianEdits() {
  Save();
  return !Changed();
}

// --- threshold ---------------------------------------------------------------------------

void CorvianPane::RatingThresholdEditField_TextChange() {
  if (ui::EditField* field = RatingThresholdEditField()) {
    if (LeadingNumber(field->Text()) < 1) field->Text("1");
    if (LeadingNumber(field->Text()) > 99) field->Text("99");
  }
  MarkChanged();
}
void CorvianPane::RatingThresholdUpDownArrows_Up() {
  if (ui::EditField* field = RatingThresholdEditField()) field->Text(std::to_string(LeadingNumber(field->Text()) + 1));
}
void CorvianPane::RatingThresholdUpDownArrows_Down() {
  if (ui::EditField* field = RatingThresholdEditField()) field->Text(std::to_string(LeadingNumber(field->Text()) - 1));
}

// --- training messages -------------------------------------------------------------------

namespace {

// The statuses that the running (or last) training stored, as its pieces came (GUI thread
// only): a list read while it ran may predate them.
std::unordered_map<int64_t, modDatabase::TrainingStatus> g_trained;

// The Corvian work that runs (GUI thread only): one at a time in the program, whichever window
// started it. A window opened meanwhile waits for it as the one that started it does.
uint64_t g_corvianWork = 0;  // the number of the running work, 0 for none
uint64_t g_lastCorvianWork = 0;

void FillTrainingList(ui::ListBox* lb, const std::vector<modCorvianLists::TrainingRow>& rows) {
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  for (const auto& row : rows)
    cells.push_back({std::to_string(row.key), std::to_string(row.status), row.subject, row.from});
  lb->AddRows(cells);
}

}  // namespace

void CorvianPane::LoadTrainingMessages() {
  ui::ListBox* lb = TrainingListBox();
  if (lb == nullptr) return;
  // Read on a worker, shown when it comes: a training may be writing the file, and the list
  // grows with the user's messages. While a training runs the list takes no click meanwhile.
  m_bTrainingRowsAwaited = true;
  const bool training = m_bCorvianWorking;
  if (training) lb->setEnabled(false);
  // What a training that ended early left, unless a training runs now (it holds the lock).
  const uint64_t works = g_lastCorvianWork;
  LoadOnWorker("the read of the training messages", [this, training, works] {
    auto rows = modCorvianLists::LoadTrainingMessages();
    const auto left = training ? modCorvianLists::LeftUntrained{} : modCorvianLists::LeftUntrainedMessages();
    return [this, rows = std::move(rows), left, training, works] {
      ui::ListBox* lb = TrainingListBox();
      if (lb == nullptr || !m_bTrainingRowsAwaited) return;
      m_bTrainingRowsAwaited = false;
      FillTrainingList(lb, rows);
      // The statuses that a training running during the read stored are newer than the read.
      if (training || g_lastCorvianWork != works) {
        std::map<modDatabase::TrainingStatus, std::vector<int64_t>> trained;
        for (const auto& [key, status] : g_trained) trained[status].push_back(key);
        for (const auto& [status, keys] : trained) MarkStatus(lb, keys, status);
      }
      lb->setEnabled(true);
      if (!training && !m_bCorvianWorking) ShowLeftTraining(left.good, left.bad);
    };
  });
}

void CorvianPane::DisplayTrainingMessage(int32_t messageNumber) {
  // Read on a worker: a training may be writing the file. The text shown stays until the read
  // comes, unless another row was chosen meanwhile.
  const uint64_t preview = ++m_nTrainingPreviews;
  m_bTrainingPreviewAwaited = true;
  LoadOnWorker("the read of a training message", [this, messageNumber, preview] {
    return [this, content = modCorvianLists::TrainingMessageContent(messageNumber), preview] {
      if (m_nTrainingPreviews != preview) return;
      m_bTrainingPreviewAwaited = false;
      if (ui::TextArea* field = TrainingPreviewEditField(); field != nullptr && content) field->Text(*content);
    };
  });
}

bool CorvianPane::TrainingListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  return PaintBand(g, row, kTrainingBand);
}

bool CorvianPane::TrainingListBox_CellTextPaint(ui::Graphics& g, int row, int column, int, int) {
  if (column != 1) return false;
  static const char* const kBalls[] = {"ballblue.png", "ballgreen.png", "ballred.png", "ballgray.png"};
  const int64_t status = TrainingListBox() ? LeadingNumber(TrainingListBox()->Cell(row, 1)) : -1;
  // A status without a picture shows nothing; the digit is never drawn.
  if (status >= 0 && status <= 3) {
    ui::Picture ball = ui::LoadPicture(kBalls[status]);
    if (ball && !ball->isNull()) g.painter.drawPixmap(0, 0, *ball);
  }
  return true;
}

void CorvianPane::TrainingListBox_Change() {
  ui::ListBox* lb = TrainingListBox();
  if (lb == nullptr || lb->SelCount() > 1) return;
  const int row = lb->ListIndex();
  if (row != -1) {
    DisplayTrainingMessage(static_cast<int32_t>(LeadingNumber(lb->Cell(row, 0))));
    if (!m_bCorvianWorking)
      Enable({TrainBadBevelButton(), TrainGoodBevelButton(), TrainDeleteBevelButton(), TrainTestBevelButton()}, true);
  } else {
    ++m_nTrainingPreviews;  // a read under way is no longer shown
    m_bTrainingPreviewAwaited = false;
    if (TrainingPreviewEditField()) TrainingPreviewEditField()->Text("");
    Enable({TrainBadBevelButton(), TrainGoodBevelButton(), TrainDeleteBevelButton(), TrainTestBevelButton()}, false);
  }
}

bool CorvianPane::TrainingListBox_CompareRows(int row1, int row2, int column, int& result) {
  return column == 0 && TrainingListBox() != nullptr && CompareNumbers(TrainingListBox(), row1, row2, column, result);
}
bool CorvianPane::TrainingListBox_KeyDown(const std::string& key) { return SelectAllKey(TrainingListBox(), key); }

void CorvianPane::SmartSplitter1_Open() {
  if (SmartSplitter* bar = SmartSplitter1()) {
    bar->attach(TrainingListBox());
    bar->attach(TrainingPreviewEditField());
  }
}

// --- long work -----------------------------------------------------------------------------

void CorvianPane::SetCorvianWorking(bool working) {
  m_bCorvianWorking = working;
  EnableCorvianControls();
}

void CorvianPane::EnableCorvianControls() {
  const bool working = m_bCorvianWorking;
  // The lists take an edit once they have come, and not while a training may renumber their rows.
  const bool lists = ListsTakeEdits();
  Enable({GoodwordsAddButton(), BadwordsAddButton()}, lists);
  Enable({RemoveDeletedTrainingMessagesBevelButton(), FinishTrainingBevelButton()}, !working);
  // An edit of the threshold would let a save meanwhile write the word lists as they stood
  // before the training, over the counts it stores.
  const bool threshold = !working && !m_bThresholdAwaited;
  if (RatingThresholdEditField() != nullptr) RatingThresholdEditField()->setEnabled(threshold);
  if (RatingThresholdUpDownArrows() != nullptr) RatingThresholdUpDownArrows()->setEnabled(threshold);
  if (working) {
    Enable({TrainGoodBevelButton(), TrainBadBevelButton(), TrainDeleteBevelButton(), TrainTestBevelButton(),
            GoodwordsEditButton(), GoodwordsDeleteButton(), BadwordsEditButton(), BadwordsDeleteButton()},
           false);
    return;
  }
  ui::ListBox* training = TrainingListBox();
  Enable({TrainGoodBevelButton(), TrainBadBevelButton(), TrainDeleteBevelButton(), TrainTestBevelButton()},
         training != nullptr && training->ListIndex() != -1);
  Enable({GoodwordsEditButton(), GoodwordsDeleteButton()},
         lists && GoodwordlistListBox() != nullptr && GoodwordlistListBox()->ListIndex() != -1);
  Enable({BadwordsEditButton(), BadwordsDeleteButton()},
         lists && BadwordlistListBox() != nullptr && BadwordlistListBox()->ListIndex() != -1);
}

void CorvianPane::RunCorvianWork(const char* what, std::function<CorvianDone(std::stop_token)> work) {
  SetCorvianWorking(true);
  g_trained.clear();
  m_corvianCursor = std::make_shared<ui::WaitCursor>();
  const uint64_t number = ++g_lastCorvianWork;
  g_corvianWork = number;
  // What the work found, taken on the window's thread once it has ended.
  struct Outcome {
    CorvianDone done;
    std::optional<modCorvianLists::LeftUntrained> left;
  };
  auto outcome = std::make_shared<Outcome>();
  // Nothing joins it on the window's thread: a window closed meanwhile lets it finish in the
  // background; a quit stops it between two messages, and the run waits for that. Its end goes to
  // the pane of the settings window open then, the one that started it or a later one.
  RunWork(
      what,
      [work = std::move(work), outcome](std::stop_token stop) -> Done {
        outcome->done = work(stop);
        // What a training that ended early still leaves: this work may have trained or deleted it.
        if (!stop.stop_requested()) outcome->left = modCorvianLists::LeftUntrainedMessages();
        return nullptr;
      },
      [number, outcome](bool) {
        if (g_corvianWork == number) g_corvianWork = 0;
        CorvianPane* pane = OpenPane();
        if (pane != nullptr && pane->m_bCorvianWorking) {
          pane->m_corvianCursor.reset();
          pane->SetCorvianWorking(false);
        } else {
          pane = nullptr;
        }
        const uint64_t loads = pane != nullptr ? pane->m_nWordListLoads : 0;
        if (outcome->done) outcome->done(pane);
        if (pane != nullptr && outcome->left) pane->ShowLeftTraining(outcome->left->good, outcome->left->bad);
        // Lists still awaited that the work did not bring (a window opened meanwhile, a training
        // from outside) are read now.
        if (pane != nullptr && pane->m_bCorvianListsAwaited && pane->m_nWordListLoads == loads)
          pane->ReloadCorvianLists();
      });
}

bool CorvianPane::AwaitCorvianWork() {
  if (g_corvianWork == 0) return false;
  SetCorvianWorking(true);
  m_bCorvianListsAwaited = true;
  EnableWordLists(false);
  return true;
}

// The window shows each stored piece of a training before the next one is counted, so that the
// training never runs more than a piece ahead of what the window shows. A quit ends the wait.
class CorvianPane::PieceShown {
 public:
  void Expect() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_shown = false;
  }
  void Shown() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_shown = true;
    }
    m_changed.notify_all();
  }
  void Wait(std::stop_token stop) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, stop, [this] { return m_shown; });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable_any m_changed;
  bool m_shown = true;
};

// A stored piece of a training, told on the GUI thread: the open window shows its statuses.
void CorvianPane::ShowTrainedPiece(const std::vector<int64_t>& keys, modDatabase::TrainingStatus status,
                                         const std::shared_ptr<PieceShown>& shown, std::stop_token stop) {
  shown->Expect();
  modWindowThread::Post([keys, status, shown] {
    for (int64_t key : keys) g_trained[key] = status;
    CorvianPane* w = OpenPane();
    if (w != nullptr && !w->m_bTrainingRowsAwaited) MarkStatus(w->TrainingListBox(), keys, status);
    shown->Shown();
  });
  shown->Wait(stop);
}

void CorvianPane::TrainSelected(modDatabase::TrainingStatus kind) {
  ui::ListBox* lb = TrainingListBox();
  if (lb == nullptr || lb->ListIndex() == -1 || m_bCorvianWorking) return;
  RunTraining([kind, keys = SelectedKeys(lb)] {
    return std::vector<std::pair<modDatabase::TrainingStatus, std::vector<int64_t>>>{{kind, keys}};
  });
}

void CorvianPane::RunTraining(Batches batches) {
  // The filter's save may renumber word rows: the pane's edits go first, under their keys, and
  // none runs while edits handed to a training from outside are being stored.
  if (m_bEditsHandedOver) {
    ui::Beep();
    return;
  }
  {
    ui::WaitCursor wait;
    if (!SaveCorvianEdits()) {
      ui::Beep();
      return;
    }
  }
  // Train Good reads the General pane's friends switch as the window shows it, saved or not.
  const bool addToFriends = m_frame.SwitchShownOn("AddTrainedAsGoodToFriends");
  RunCorvianWork("the training", [batches = std::move(batches), addToFriends](std::stop_token stop) -> CorvianDone {
    const bool moveBad = modGeneralSettings::Current()->On(modGeneralSettings::kMoveTrainedAsBadToReporting);
    modDatabase::WriteWatch watch;
    const auto shown = std::make_shared<PieceShown>();
    struct Trained {
      modDatabase::TrainingStatus status;
      std::vector<int64_t> keys;
    };
    std::vector<Trained> trained;
    bool ok = true, friends = false, reporting = false;
    for (auto& [kind, keys] : batches()) {
      if (stop.stop_requested() || !ok) break;
      const bool asBad = kind == modDatabase::TrainingStatus::kBad;
      const bool move = asBad && moveBad;
      const auto status = asBad ? modDatabase::TrainingStatus::kBad : modDatabase::TrainingStatus::kGood;
      auto result = modCorvianLists::TrainMessages(keys, kind, addToFriends, move, stop,
                                                   [status, shown, stop](const std::vector<int64_t>& piece) {
                                                     ShowTrainedPiece(piece, status, shown, stop);
                                                   });
      // A sender added as a friend counts from the next rating on, also once the window has gone.
      if (addToFriends && !asBad && !result.trained.empty()) App::LoadFriends();
      ok = result.ok;
      friends = friends || !asBad;
      reporting = reporting || result.reportingChanged || move;
      trained.push_back({status, std::move(result.trained)});
    }
    // Stopped by a quit: the rest waits, as the log and the next start say.
    if (stop.stop_requested()) return {};
    const std::string failed =
        !ok ? (watch.Failed() ? watch.Text() : "The training could not be stored.") : std::string();
    auto lists = ReadWordLists(stop);
    if (stop.stop_requested()) return {};
    return [failed, trained = std::move(trained), friends, reporting, lists](CorvianPane* w) {
      // What could not be stored keeps its status, and the words their counts. Said also
      // when the window has gone meanwhile.
      if (!failed.empty()) modHelpers::ShowErrorDialog("Error training the word filter.", failed + "\r\n");
      if (w == nullptr) return;
      for (const Trained& t : trained) MarkStatus(w->TrainingListBox(), t.keys, t.status);
      w->ShowWordLists(lists);
      // A sender added to the friends, a collected spam withdrawn or moved in.
      if (friends) w->m_frame.ReloadPane("Friends");
      if (reporting) w->m_frame.ReloadPane("Report");
    };
  });
}

void CorvianPane::TrainGoodBevelButton_Action() { TrainSelected(modDatabase::TrainingStatus::kGood); }
void CorvianPane::TrainBadBevelButton_Action() { TrainSelected(modDatabase::TrainingStatus::kBad); }

// --- a training left unfinished -----------------------------------------------------------

std::string CorvianPane::LeftUntrainedText(int64_t good, int64_t bad) {
  std::string which;
  if (good > 0) which = std::to_string(good) + " to train as good";
  if (good > 0 && bad > 0) which += " and ";
  if (bad > 0) which += std::to_string(bad) + " to train as bad";
  return std::to_string(good + bad) + " messages (" + which + ")";
}

void CorvianPane::ShowLeftTraining(int64_t good, int64_t bad) {
  m_nLeftGood = good;
  m_nLeftBad = bad;
  if (ui::BevelButton* button = FinishTrainingBevelButton()) button->setVisible(good + bad > 0);
}

void CorvianPane::FinishTrainingBevelButton_Action() {
  if (m_bCorvianWorking) return;
  // Read again: the start's box or a script may have dealt with it meanwhile.
  const auto left = modCorvianLists::LeftUntrainedMessages();
  ShowLeftTraining(left.good, left.bad);
  if (left.good + left.bad == 0) return;
  ui::MessageBoxRequest box;
  box.title = "Finish Training";
  box.text = "A training that ended early left " + LeftUntrainedText(left.good, left.bad) +
             " untrained; what it trained before stays trained.\r\n\r\nYes trains them now. No lets that "
             "training go: the messages stay in the list as collected. Cancel keeps it for later.";
  box.buttons = {ui::Button::Yes, ui::Button::No, ui::Button::Cancel};
  box.defaultButton = ui::Button::Yes;
  box.icon = ui::BoxIcon::Question;
  const ui::Button answer = ui::CurrentRunner().MessageBox(box);
  if (answer == ui::Button::Yes) {
    FinishLeftTraining();
  } else if (answer == ui::Button::No) {
    modDatabase::WriteWatch watch;
    if (modCorvianLists::DropLeftTraining()) {
      modLog::Log("The training left untrained was let go: " + LeftUntrainedText(left.good, left.bad) + ".");
      ShowLeftTraining(0, 0);
    } else {
      modHelpers::ShowErrorDialog("Error letting the training go.",
                                  (watch.Failed() ? watch.Text() : "The data file could not be written.") + "\r\n");
    }
  }
}

void CorvianPane::FinishLeftTraining() {
  m_frame.ShowPane(PageOf(FinishTrainingBevelButton()));
  if (m_bCorvianWorking) return;
  RunTraining([] {
    using modDatabase::TrainingStatus;
    return std::vector<std::pair<TrainingStatus, std::vector<int64_t>>>{
        {TrainingStatus::kGood, modCorvianLists::LeftToTrain(TrainingStatus::kGood)},
        {TrainingStatus::kBad, modCorvianLists::LeftToTrain(TrainingStatus::kBad)}};
  });
}

// --- edits a save would not store ------------------------------------------------------

std::vector<std::string> CorvianPane::UnsavedEdits(ui::EditField*& field) const {
  std::vector<std::string> lines;
  field = nullptr;
  auto note = [&](ui::EditField* at, std::string line) {
    if (field == nullptr) field = at;
    lines.push_back(std::move(line));
  };
  ui::EditField* threshold = RatingThresholdEditField();
  if (Changed() && threshold != nullptr && !m_bThresholdAwaited) {
    const auto value = modHelpers::WholeNumber(threshold->Text());
    if (!value || *value < 1 || *value > 99)
      note(threshold, "The rating threshold \"" + threshold->Text() +
                          "\" is no whole number from 1 to 99, so the stored threshold is kept.");
  }
  for (const bool good : {true, false}) {
    const WordListControls c = WordListOf(*this, good);
    if (c.list == nullptr || c.word == nullptr || c.weight == nullptr) continue;
    const std::string which = good ? "good" : "bad";
    // The save skips a row whose weight is no whole number; while a training runs, or the lists
    // are still coming, it writes no row.
    if (Changed() && !ListsTakeEdits() && HoldsListEdits(good)) {
      note(c.word, "The edits of the " + which + " word list could not be stored before a training changed the "
                   "lists, so they are not saved.");
    } else if (Changed() && ListsTakeEdits()) {
      const ChangedRows changed = ChangedRowsOf(good);
      const modCorvianLists::WordRow* first = nullptr;
      int skipped = 0;
      for (const modCorvianLists::WordRow& row : changed.rows) {
        if (modHelpers::WholeNumber(row.weight)) continue;
        if (first == nullptr) first = &row;
        ++skipped;
      }
      if (skipped > 0)
        note(c.weight, "The " + which + " word \"" + first->word + "\" has the weight \"" + first->weight +
                           "\", which is no whole number" +
                           (skipped > 1 ? " (and " + std::to_string(skipped - 1) + " more rows like it)" : "") +
                           ", so it is not saved.");
    }
    // The fields below a list hold the chosen row, or nothing: anything else was never put in.
    const std::string word = c.word->Text();
    const std::string weight = c.weight->Text();
    const int row = c.list->ListIndex();
    if (row == -1 && !word.empty()) {
      note(c.word, "The " + which + " word \"" + word + "\" was never added to its list (the + button adds it), so it "
                   "is not saved.");
    } else if (row != -1 && !(word.empty() && weight.empty()) &&
               (word != c.list->Cell(row, 1) || weight != c.list->Cell(row, 2))) {
      note(c.word, "The " + which + " word \"" + word + "\" with the weight \"" + weight +
                       "\" was never written into its chosen row (the pencil button writes it), so it is not saved.");
    }
  }
  return lines;
}

bool CorvianPane::ValidateBeforeClose() {
  // Edits handed to a training from outside are being stored: the window goes once they are, or
  // stays with them (and says why). A quit does not wait.
  if (m_bEditsHandedOver && !App::Quitting()) {
    m_bCloseAfterHandOver = true;
    if (!m_handOverCursor) m_handOverCursor = std::make_shared<ui::WaitCursor>();
    return false;
  }
  ui::EditField* field = nullptr;
  const std::vector<std::string> unsaved = UnsavedEdits(field);
  if (unsaved.empty() || unsaved == m_aUnsavedSaid) return true;
  std::string text;
  for (const std::string& line : unsaved) text += line + "\r\n";
  // Ended from outside: nobody may be there to answer.
  if (App::Quitting()) {
    modLog::Log("Settings window closed by the quit; not saved: " + text);
    return true;
  }
  ui::MessageBoxRequest box;
  box.title = "Corvian Filter";
  box.text = text + "\r\nOK closes the window without them; Cancel goes back to put them right.";
  box.buttons = {ui::Button::Ok, ui::Button::Cancel};
  box.defaultButton = ui::Button::Ok;
  box.icon = ui::BoxIcon::Warning;
  if (ui::CurrentRunner().MessageBox(box) == ui::Button::Ok) {
    m_aUnsavedSaid = unsaved;
    return true;
  }
  GoBackTo(m_frame, field);
  return false;
}

void CorvianPane::TrainDeleteBevelButton_Action() {
  ui::ListBox* lb = TrainingListBox();
  if (lb == nullptr || lb->ListIndex() == -1 || m_bCorvianWorking) return;
  // Written on the worker: another writer of the file may hold it.
  RunCorvianWork("the delete of training messages", [keys = SelectedKeys(lb)](std::stop_token) -> CorvianDone {
    return [marked = modCorvianLists::SetTrainingStatus(keys, modDatabase::TrainingStatus::kDeleted)](
               CorvianPane* w) {
      if (w != nullptr) MarkStatus(w->TrainingListBox(), marked, modDatabase::TrainingStatus::kDeleted);
    };
  });
}

void CorvianPane::RemoveDeletedTrainingMessagesBevelButton_Action() {
  if (m_bCorvianWorking) return;
  ui::MessageBoxRequest box;
  box.text = "Remove deleted training messages?";
  box.buttons = {ui::Button::Yes, ui::Button::No};
  box.icon = ui::BoxIcon::Question;
  if (ui::CurrentRunner().MessageBox(box) != ui::Button::Yes) return;
  RunCorvianWork("the removal of deleted training messages", [](std::stop_token) -> CorvianDone {
    modCorvianLists::RemoveDeletedTrainingMessages();
    return [rows = modCorvianLists::LoadTrainingMessages()](CorvianPane* w) {
      ui::ListBox* lb = w != nullptr ? w->TrainingListBox() : nullptr;
      if (lb == nullptr) return;
      lb->DeleteAllRows();
      FillTrainingList(lb, rows);
    };
  });
}

void CorvianPane::TrainTestBevelButton_Action() {
  if (m_bCorvianWorking) return;
  m_frame.SaveAllPanes();
  const bool selected = TrainingListBox() != nullptr && TrainingListBox()->ListIndex() != -1;
  if (!selected) {
    ShowTestVerdict("");
    return;
  }
  // Rated on the worker: a rating can wait seconds for DNS answers. The preview's text, or,
  // while its read has not come, the chosen message read there.
  const bool shown = !m_bTrainingPreviewAwaited;
  const std::string text = shown && TrainingPreviewEditField() ? TrainingPreviewEditField()->Text() : "";
  const int64_t key = LeadingNumber(TrainingListBox()->Cell(TrainingListBox()->ListIndex(), 0));
  const QPointer<ui::Window> self(&m_window);
  RunCorvianWork("the test rating", [self, text, shown, key](std::stop_token) -> CorvianDone {
    std::string verdict =
        modRatingHelper::RateEmail(shown ? text : modCorvianLists::TrainingMessageContent(key).value_or(""), true);
    // Shown by the window that asked, while it is open.
    return [self, verdict = std::move(verdict)](CorvianPane* w) {
      if (w != nullptr && &w->m_window == self.data()) w->ShowTestVerdict(verdict);
    };
  });
}

void CorvianPane::ShowTestVerdict(const std::string& verdict) {
  TextProperty* window = TextProperty::TextPropertyInstance();
  window->SetText(verdict);
  ui::CurrentRunner().RunModal(*window);
}

// --- Paste Good and Paste Bad ------------------------------------------------------------

bool CorvianPane::PasteInto(bool good) {
  const std::string text = ui::ClipboardText();
  if (text.empty() || m_bCorvianWorking || m_bCorvianListsAwaited) return true;
  {
    ui::WaitCursor wait;
    if (!SaveCorvianEdits()) {
      ui::Beep();
      return true;
    }
  }
  // Counted and stored on a worker, as a training is: the filter reads and writes the word tables.
  RunCorvianWork("the paste", [text, good](std::stop_token stop) -> CorvianDone {
    modDatabase::WriteWatch watch;
    if (modCorvianLists::PasteIntoFilter(text, good ? WordList::Good : WordList::Bad) == 0) {
      if (!watch.Failed()) return {};
      return [failed = watch.Text()](CorvianPane*) {
        modHelpers::ShowErrorDialog("Error saving the pasted words.", failed + "\r\n");
      };
    }
    auto lists = ReadWordLists(stop);
    if (stop.stop_requested()) return {};
    return [lists](CorvianPane* w) {
      if (w != nullptr) w->ShowWordLists(lists);
    };
  });
  return true;
}

bool CorvianPane::_PasteGoodItem_Action() { return PasteInto(true); }
bool CorvianPane::_PasteBadItem_Action() { return PasteInto(false); }
