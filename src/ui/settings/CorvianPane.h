#pragma once
// The Corvian filter pane: word lists, training messages, threshold, Paste Good and Paste Bad.
//
// The word lists hold the keys of the stored rows. Every save of the filter may give word rows
// new keys, so whatever trains or pastes first saves the pane's pending edits, and afterwards
// both lists are reloaded and both delete queues emptied: no edit is applied under a key that
// now names another word. The lists may hold hundreds of thousands of words: they are read on a
// worker and handed to the list boxes whole, closed to edits until they have come, and a save
// writes only the rows added, changed or deleted since. Training runs on a worker; its result
// comes back as a queued call, and the controls that could start it again stay disabled
// meanwhile. The pane of the window that is open when it ends takes the result: closing the
// window lets the training finish in the background, and a window opened meanwhile keeps its
// lists closed to edits until then.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "classifiers/modCorvianLists.h"
#include "core/modDatabase.h"
#include "ui/settings/SettingsPane.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"

namespace ui {
class WaitCursor;
}

#define BRISKO_CORVIAN_PANE_CONTROLS(X)                        \
  X(ui::ListBox, GoodwordlistListBox)                         \
  X(ui::ListBox, BadwordlistListBox)                          \
  X(ui::ListBox, TrainingListBox)                             \
  X(ui::EditField, GoodwordWordEditField)                     \
  X(ui::EditField, GoodwordWeightEditField)                   \
  X(ui::EditField, BadwordWordEditField)                      \
  X(ui::EditField, BadwordWeightEditField)                    \
  X(ui::EditField, GoodwordsTotalEditField)                   \
  X(ui::EditField, BadwordsTotalEditField)                    \
  X(ui::BevelButton, GoodwordsAddButton)                      \
  X(ui::BevelButton, GoodwordsDeleteButton)                   \
  X(ui::BevelButton, GoodwordsEditButton)                     \
  X(ui::BevelButton, BadwordsAddButton)                       \
  X(ui::BevelButton, BadwordsDeleteButton)                    \
  X(ui::BevelButton, BadwordsEditButton)                      \
  X(ui::BevelButton, TrainGoodBevelButton)                    \
  X(ui::BevelButton, TrainBadBevelButton)                     \
  X(ui::StaticText, StaticText22)                             \
  X(ui::StaticText, StaticText23)                             \
  X(ui::TextArea, TrainingPreviewEditField)                   \
  X(SmartSplitter, SmartSplitter1)                            \
  X(ui::BevelButton, TrainTestBevelButton)                    \
  X(ui::BevelButton, TrainDeleteBevelButton)                  \
  X(ui::BevelButton, RemoveDeletedTrainingMessagesBevelButton) \
  X(ui::EditField, RatingThresholdEditField)                  \
  X(ui::UpDownArrows, RatingThresholdUpDownArrows)            \
  X(ui::StaticText, StaticText33)                             \
  X(ui::StaticText, StaticText34)                             \
  X(ui::StaticText, StaticText45)                             \
  X(ui::BevelButton, FinishTrainingBevelButton)

class CorvianPane final : public SettingsPane {
 public:
  CorvianPane(ui::Window& window, PaneFrame& frame);
  ~CorvianPane() override;

  BRISKO_CORVIAN_PANE_CONTROLS(BRISKO_PANE_ACCESSOR)

  void Bind() override;
  // The word lists and threshold, then the training messages, read on workers.
  void Load() override;
  // The word lists' edits and the threshold. While a training runs only the threshold is
  // written: its save may renumber the word rows. Nothing is while the edits handed to a
  // training from outside are being stored.
  void Save() override;
  // The window loads the two parts as steps of their own.
  void LoadWordLists();
  void LoadTrainingMessages();
  // Once the window has loaded every pane: the buttons that need a selection wait for one.
  void Opened() override;
  // The window goes: a training goes on without it, and its wait cursor goes now.
  void Closed() override;

  // Before the window goes: says which of the pane's edits its save would not store (OK lets
  // them go, Cancel goes back to the field). While edits handed to a training from outside are
  // being stored, the window waits: it closes once they are, or stays with them.
  bool ValidateBeforeClose() override;
  // Trains what a training that ended early left (the start's box asks for it here too).
  void FinishLeftTraining();

  // "N messages (n to train as good and m to train as bad)".
  static std::string LeftUntrainedText(int64_t good, int64_t bad);

  // True while a training of the pane runs on its worker.
  bool CorvianWorking() const { return m_bCorvianWorking; }
  bool Working() const override { return CorvianWorking(); }
  // True until the word lists read on a worker (or by a training that runs) have come.
  bool WordListsAwaited() const { return m_bCorvianListsAwaited; }
  // True until the training messages read on a worker have come.
  bool TrainingMessagesAwaited() const { return m_bTrainingRowsAwaited; }

  bool GoodwordlistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int column);
  void GoodwordlistListBox_Change();
  bool GoodwordlistListBox_CompareRows(int row1, int row2, int column, int& result);
  bool GoodwordlistListBox_KeyDown(const std::string& key);
  bool BadwordlistListBox_CellBackgroundPaint(ui::Graphics& g, int row, int column);
  void BadwordlistListBox_Change();
  bool BadwordlistListBox_CompareRows(int row1, int row2, int column, int& result);
  bool BadwordlistListBox_KeyDown(const std::string& key);
  bool TrainingListBox_CellBackgroundPaint(ui::Graphics& g, int row, int column);
  bool TrainingListBox_CellTextPaint(ui::Graphics& g, int row, int column, int x, int y);
  void TrainingListBox_Change();
  bool TrainingListBox_CompareRows(int row1, int row2, int column, int& result);
  bool TrainingListBox_KeyDown(const std::string& key);
  void GoodwordsAddButton_Action();
  void GoodwordsDeleteButton_Action();
  void GoodwordsEditButton_Action();
  void BadwordsAddButton_Action();
  void BadwordsDeleteButton_Action();
  void BadwordsEditButton_Action();
  void TrainGoodBevelButton_Action();
  void TrainBadBevelButton_Action();
  void TrainTestBevelButton_Action();
  void TrainDeleteBevelButton_Action();
  void RemoveDeletedTrainingMessagesBevelButton_Action();
  void FinishTrainingBevelButton_Action();
  void SmartSplitter1_Open();
  void RatingThresholdEditField_TextChange();
  void RatingThresholdUpDownArrows_Up();
  void RatingThresholdUpDownArrows_Down();
  // The window's Paste Good and Paste Bad menu items (the pane binds them).
  bool _PasteGoodItem_Action();
  bool _PasteBadItem_Action();

 private:
  // What a Corvian work hands back, run on the GUI thread when it has ended, with the pane of
  // the settings window open then (null when none is).
  using CorvianDone = std::function<void(CorvianPane*)>;
  class PieceShown;
  struct WordLists;
  // The rows of a list that its save writes (added, or changed since they were read) and where
  // they stand in the list.
  struct ChangedRows {
    std::vector<modCorvianLists::WordRow> rows;
    std::vector<int> at;
  };

  // Both word lists as stored, read on a worker (their totals written); empty after a stop.
  static std::shared_ptr<WordLists> ReadWordLists(std::stop_token stop);
  // Shows lists read on a worker, the good words now and the bad ones in the next turn of the
  // event loop: a read begun before is not shown over them, and the keys the pane queued or
  // marked are done or stale.
  void ShowWordLists(const std::shared_ptr<WordLists>& lists);
  ChangedRows ChangedRowsOf(bool good) const;
  // The list (true for the good words) holds edits not stored yet.
  bool HoldsListEdits(bool good) const;
  // The lists take an edit: they have come, and no training may renumber their rows meanwhile.
  bool ListsTakeEdits() const { return !m_bCorvianWorking && !m_bCorvianListsAwaited; }
  // A training from outside begins (its edits saved): the lists take no edit, and no read under
  // way is shown, until its end has them read again.
  void CloseWordListsForOutsideTraining();
  void DisplayTrainingMessage(int32_t messageNumber);
  // The good and the bad word list work alike: these take the list (true for the good words).
  void WordListChanged(bool good);
  void AddWord(bool good);
  void UpdateWord(bool good);
  void DeleteWords(bool good);
  // Saves the pane's pending edits; false when they could not be stored.
  bool SaveCorvianEdits();
  // The edits a save would store, collected without touching the file.
  struct PendingEdits {
    modCorvianLists::PaneEdits edits;
    bool lists = false;  // the lists took edits
    ChangedRows good, bad;
  };
  PendingEdits CollectEdits() const;
  // A training from outside begins: the lists close, and a copy of their pending edits is handed
  // to its thread to store (none: nullopt); it tells whether they were stored. Not stored, the
  // training does not run and the lists take edits again, the edits in them.
  std::optional<modCorvianLists::PaneEdits> HandOverEditsForOutsideTraining();
  void HandedOverEditsStored(bool stored, const std::string& failure);
  // After both lists were reloaded: the queued keys are done or stale.
  void ForgetDeletedWords();
  void SetCorvianWorking(bool working);
  // Runs a training or another write of the pane (RunWork) under a wait cursor, named `what`
  // for the log of a quit; the function it returns runs on the GUI thread afterwards.
  void RunCorvianWork(const char* what, std::function<CorvianDone(std::stop_token)> work);
  // A window opened while a Corvian work of a closed window runs waits for its end, and loads
  // its word lists then; true when it waits.
  bool AwaitCorvianWork();
  // Reads both word lists again on a worker, the lists closed to edits until they come; the
  // delete queues are then done or stale.
  void ReloadCorvianLists();
  // The read itself; once it has ended, another follows when one was asked for meanwhile.
  void ReadCorvianLists();
  // Reads the stored threshold on a worker; the field takes no edit until it has come.
  void ReadThreshold();
  // Enables the controls that edit the word lists, the threshold and the training as the work
  // running and the lists still awaited allow.
  void EnableCorvianControls();
  void EnableWordLists(bool enabled);
  // Shows a loaded threshold without marking the pane changed.
  void ShowThreshold(std::optional<int64_t> threshold);
  void InstallTrainingHooks();
  // Shows a stored piece of a training and waits until the window has (or a quit came).
  static void ShowTrainedPiece(const std::vector<int64_t>& keys, modDatabase::TrainingStatus status,
                               const std::shared_ptr<PieceShown>& shown, std::stop_token stop);
  void ShowTestVerdict(const std::string& verdict);
  void TrainSelected(modDatabase::TrainingStatus kind);
  // Trains the batches (kGood or kBad with their keys; read on the worker) one after the other.
  using Batches = std::function<std::vector<std::pair<modDatabase::TrainingStatus, std::vector<int64_t>>>()>;
  void RunTraining(Batches batches);
  // Shows the Finish Training button while a training that ended early left messages.
  void ShowLeftTraining(int64_t good, int64_t bad);
  // What the pane's save would not store, one line each, and the field to go back to.
  std::vector<std::string> UnsavedEdits(ui::EditField*& field) const;
  bool PasteInto(bool good);

  PaneFrame& m_frame;
  std::vector<int32_t> m_aDeleteGoodwordList;
  std::vector<int32_t> m_aDeleteBadwordList;
  // The keys of the stored rows edited since the lists were read.
  std::set<int64_t> m_editedGood;
  std::set<int64_t> m_editedBad;
  // Counts the reads of the word lists (and the lists a training hands back): a read is shown
  // only if none came after it.
  uint64_t m_nWordListLoads = 0;
  // The read of the word lists under way, and whether another is to follow it.
  std::shared_ptr<App::Work> m_listsRead;
  bool m_bListsReadAgain = false;
  bool m_bCorvianWorking = false;
  // What a training that ended early left, as last read.
  int64_t m_nLeftGood = 0;
  int64_t m_nLeftBad = 0;
  // The unsaved edits the user let go at the last close that asked.
  std::vector<std::string> m_aUnsavedSaid;
  bool m_bEditsHandedOver = false;  // to a training from outside, which has not told yet
  bool m_bHandedListsStored = false;  // they were stored: the lists shown wait to be read again
  bool m_bCloseAfterHandOver = false;  // a close waits for them
  std::shared_ptr<ui::WaitCursor> m_handOverCursor;  // while a close waits
  // The word lists, the threshold and the training messages are read on workers and shown when
  // they come: the lists take no edit before, the threshold is not saved before.
  bool m_bCorvianListsAwaited = false;
  bool m_bThresholdAwaited = false;
  bool m_bTrainingRowsAwaited = false;
  // The preview of the chosen training message is read on a worker: counts the reads, so that
  // only the last one is shown; true until it has come.
  uint64_t m_nTrainingPreviews = 0;
  bool m_bTrainingPreviewAwaited = false;
  // The wait cursor of the work this pane started; it goes with the window.
  std::shared_ptr<ui::WaitCursor> m_corvianCursor;
};
