#pragma once
// The settings window: one class whose panes are the pages of the page panel ppPreference.
// The frame (PreferencesWindow.cpp) builds the window from the layout tables
// (PreferencesLayout*.cpp), switches panes, opens (loads every pane) and closes (saves every
// changed pane, restarts the listeners). Each pane keeps its load, save and handlers in a file
// of its own (PreferencesAccounts.cpp, PreferencesLists.cpp, PreferencesObfuscated.cpp,
// PreferencesCountries.cpp, PreferencesCorvian.cpp, PreferencesReport.cpp,
// PreferencesGeneral.cpp). The four filter lists are one ListPane each: the window's handlers
// of their controls, and their load, save and search, call it.
//
// The state of the open window lives in its controls, one dirty flag per pane and one delete
// queue per keyed list. A pane's save returns at once while its flag is false; otherwise it
// clears the flag, then writes. Rows are never stored twice: a save writes the key of every
// row it inserts back into column 0 of that row and empties its delete queue after the
// deletes, so a second save in one window's life writes nothing new.
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/WriteWatch.h"
#include "core/modDatabase.h"
#include "ui/settings/AccountsPane.h"
#include "ui/settings/CountriesPane.h"
#include "ui/settings/GeneralPane.h"
#include "ui/settings/ListPane.h"
#include "ui/settings/ObfuscatedWordsPane.h"
#include "ui/settings/ReportPane.h"
#include "ui/settings/SharedBlacklistPane.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/windows/Controls.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/Window.h"

namespace ui {
class AccountListeners;
class WaitCursor;
}
namespace platform {
class Database;
}  // namespace platform

// Every control of the window: its class and its layout name. Handlers fetch a control by
// name at each use through the accessor of the same name (null while it does not exist).
#define BRISKO_PREFERENCES_CONTROLS(X)                            \
  /* Frame */                                                     \
  X(ui::PagePanel, ppPreference)                                  \
  X(ui::Canvas, CanvasControlPanel)                               \
  X(ui::Canvas, CanvasAccounts)                                   \
  X(ui::Canvas, CanvasWhitelist)                                  \
  X(ui::Canvas, CanvasBlacklist)                                  \
  X(ui::Canvas, CanvasIgnore)                                     \
  X(ui::Canvas, CanvasCountryFilter)                              \
  X(ui::Canvas, CanvasCorvian)                                    \
  X(ui::Canvas, CanvasReportAbuse)                                \
  X(ui::Shape, Line1)                                             \
  X(ui::StaticText, StaticTextGeneral)                            \
  X(ui::StaticText, StaticTextAccounts)                           \
  X(ui::StaticText, StaticTextWhitelist)                          \
  X(ui::StaticText, StaticTextBlacklist)                          \
  X(ui::StaticText, StaticTextIgnore)                             \
  X(ui::StaticText, StaticTextCountry)                            \
  X(ui::StaticText, StaticTextCorvian)                            \
  X(ui::StaticText, StaticTextReport)                             \
  /* Corvian filter */                                            \
  X(ui::ListBox, GoodwordlistListBox)                             \
  X(ui::ListBox, BadwordlistListBox)                              \
  X(ui::ListBox, TrainingListBox)                                 \
  X(ui::EditField, GoodwordWordEditField)                         \
  X(ui::EditField, GoodwordWeightEditField)                       \
  X(ui::EditField, BadwordWordEditField)                          \
  X(ui::EditField, BadwordWeightEditField)                        \
  X(ui::EditField, GoodwordsTotalEditField)                       \
  X(ui::EditField, BadwordsTotalEditField)                        \
  X(ui::BevelButton, GoodwordsAddButton)                          \
  X(ui::BevelButton, GoodwordsDeleteButton)                       \
  X(ui::BevelButton, GoodwordsEditButton)                         \
  X(ui::BevelButton, BadwordsAddButton)                           \
  X(ui::BevelButton, BadwordsDeleteButton)                        \
  X(ui::BevelButton, BadwordsEditButton)                          \
  X(ui::BevelButton, TrainGoodBevelButton)                        \
  X(ui::BevelButton, TrainBadBevelButton)                         \
  X(ui::StaticText, StaticText22)                                 \
  X(ui::StaticText, StaticText23)                                 \
  X(ui::TextArea, TrainingPreviewEditField)                       \
  X(SmartSplitter, SmartSplitter1)                                \
  X(ui::BevelButton, TrainTestBevelButton)                        \
  X(ui::BevelButton, TrainDeleteBevelButton)                      \
  X(ui::BevelButton, RemoveDeletedTrainingMessagesBevelButton)    \
  X(ui::EditField, RatingThresholdEditField)                      \
  X(ui::UpDownArrows, RatingThresholdUpDownArrows)                \
  X(ui::StaticText, StaticText33)                                 \
  X(ui::StaticText, StaticText34)                                 \
  X(ui::StaticText, StaticText45)

class PreferencesWindow : public ui::Window, private PaneFrame {
 public:
  PreferencesWindow();
  ~PreferencesWindow() override;

  // The open settings window, or a new one (built, loaded and shown). Reaching an open window
  // reloads nothing and keeps its page.
  static PreferencesWindow* PreferencesWindowInstance();
  // The open settings window, or null.
  static PreferencesWindow* Current();
  // The status window's Preferences... item: the window, shown and in front.
  static void Show();
  // The run's listeners, which closing the window restarts so that changed accounts take
  // effect; a window without them restarts nothing.
  void UseListeners(std::shared_ptr<ui::AccountListeners> listeners) { m_listeners = std::move(listeners); }

  // --- Controls, by layout name ----------------------------------------------------------------
#define BRISKO_PREFERENCES_ACCESSOR(Type, Name) \
  Type* Name() const { return FindAs<Type>(#Name); }
  BRISKO_PREFERENCES_CONTROLS(BRISKO_PREFERENCES_ACCESSOR)
#undef BRISKO_PREFERENCES_ACCESSOR
  ListPane& Friends() const { return *m_friends; }
  ListPane& Whitelist() const { return *m_whitelist; }
  ListPane& Blacklist() const { return *m_blacklist; }
  ListPane& Ignorelist() const { return *m_ignorelist; }
  SharedBlacklistPane& SharedBlacklist() const { return *m_sharedBlacklist; }
  GeneralPane& General() const { return *m_general; }
  AccountsPane& Accounts() const { return *m_accounts; }
  ObfuscatedWordsPane& ObfuscatedWords() const { return *m_obfuscated; }
  CountriesPane& Countries() const { return *m_countries; }
  ReportPane& Report() const { return *m_report; }

  // --- Frame: panes and saving ----------------------------------------------------------------
  // Loads every pane in order; a pane that fails is logged and the others still load.
  void LoadAllPaneData();
  // Saves every pane in order (each writes only while its flag is set). A pane whose data
  // file could not be written keeps its edits and its flag; the failures are returned.
  std::vector<modDatabase::WriteFailure> SaveAllPaneData();
  // Grays every selector caption.
  void AllGray();
  // Shows a page (0 General .. 7 Report) as its selector does: page, captions and title.
  void ShowPane(int page) override;
  // The title of each page, 0 .. 7.
  static const char* PaneTitle(int page);

  // --- Frame: list-box editing helpers --------------------------------------------------------
  // Whether column 1 of a row equals the text, letter case ignored; false for an empty text.
  bool IsCopy(ui::ListBox* lb, const std::string& text);
  // Selects the first row whose column 1 equals the text, letter case ignored.
  void HighLight(ui::ListBox* lb, const std::string& text);
  void AddLB_EFPair(ui::ListBox* lb, ui::EditField* ef);
  void EditLB_EFPair(ui::ListBox* lb, ui::EditField* ef);
  void DelLB_EFPair(ui::ListBox* lb, ui::EditField* ef, std::vector<int32_t>& deleteQueue);
  void AddLB_EFEFPair(ui::ListBox* lb, ui::EditField* word, ui::EditField* weight);
  void EditLB_EFEFPair(ui::ListBox* lb, ui::EditField* word, ui::EditField* weight);
  void DelLB_EFEFPair(ui::ListBox* lb, ui::EditField* word, ui::EditField* weight,
                      std::vector<int32_t>& deleteQueue);

  // --- Frame: menu items and selectors ----------------------------------------------------------
  bool _CloseItem_Action();
  // The pane selectors: a click on one shows its page (ShowPane) and is not consumed.
  bool PaneSelector_MouseDown(int page);
  bool CanvasControlPanel_MouseDown(int, int) { return PaneSelector_MouseDown(0); }
  bool CanvasAccounts_MouseDown(int, int) { return PaneSelector_MouseDown(1); }
  bool CanvasWhitelist_MouseDown(int, int) { return PaneSelector_MouseDown(2); }
  bool CanvasBlacklist_MouseDown(int, int) { return PaneSelector_MouseDown(3); }
  bool CanvasIgnore_MouseDown(int, int) { return PaneSelector_MouseDown(4); }
  bool CanvasCountryFilter_MouseDown(int, int) { return PaneSelector_MouseDown(5); }
  bool CanvasCorvian_MouseDown(int, int) { return PaneSelector_MouseDown(6); }
  bool CanvasReportAbuse_MouseDown(int, int) { return PaneSelector_MouseDown(7); }

  // --- Corvian filter (PreferencesCorvian.cpp) ----------------------------------------------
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
  void SmartSplitter1_Open();
  void RatingThresholdEditField_TextChange();
  void RatingThresholdUpDownArrows_Up();
  void RatingThresholdUpDownArrows_Down();
  bool _PasteGoodItem_Action();
  bool _PasteBadItem_Action();

  // --- State, readable by tests ----------------------------------------------------------------
  struct DirtyFlags {
    bool general, accounts, friends, whitelist, blacklist, ignorelist, country, corvian, reporting, obfuscated;
    bool Any() const {
      return general || accounts || friends || whitelist || blacklist || ignorelist || country || corvian ||
             reporting || obfuscated;
    }
  };
  DirtyFlags Dirty() const;
  // Number of pane loads that failed in the last LoadAllPaneData.
  int FailedLoads() const { return m_nFailedLoads; }
  // True while LoadAllPaneData runs.
  bool Loading() const override { return m_bLoading; }

 protected:
  void Event_Open() override;
  void Event_Close() override;
  // Saves before the window goes: one whose saves failed stays open with its edits.
  bool Event_CancelClose() override;

 private:
  // --- Building ------------------------------------------------------------------------------
  // Binds the handlers of the controls that the layout (PreferencesLayout*.cpp) made
  // (PreferencesBindings.cpp), and the menu items.
  void BindHandlers();
  void AddMenuHandlers();
  // Lays every group box under the controls that stand on it; chains Tab by the tab indexes.
  void StackGroupBoxes();

  // --- Corvian filter (PreferencesCorvian.cpp) ---------------------------------------------
  void LoadCorvian();
  void SaveCorvian();
  void LoadCorvianGoodWords();
  void LoadCorvianBadWords();
  void HighlightGoodword(const std::string& text);
  void HighLightBadword(const std::string& text);
  void LoadTrainingMessages();
  void DisplayTrainingMessage(int32_t messageNumber);

  // What the panes ask of the frame.
  PaneFrame& Frame() { return *this; }
  void SaveAllPanes() override { SaveAllPaneData(); }
  bool Training() const override { return m_bCorvianWorking; }
  bool AddsTrainedAsGoodToFriends() const override;
  void Trained(bool friends, bool reporting) override;
  // The panes made so far, in the order the window loads them.
  std::vector<SettingsPane*> Panes() const;

  // --- Fields --------------------------------------------------------------------------------
  // The four filter lists, each a ListPane made with its names. The shared blacklist's download
  // feeds the blacklist: it goes before it.
  std::unique_ptr<ListPane> m_friends;
  std::unique_ptr<ListPane> m_whitelist;
  std::unique_ptr<ListPane> m_blacklist;
  std::unique_ptr<ListPane> m_ignorelist;
  std::unique_ptr<SharedBlacklistPane> m_sharedBlacklist;
  std::unique_ptr<GeneralPane> m_general;
  std::unique_ptr<AccountsPane> m_accounts;
  std::unique_ptr<ObfuscatedWordsPane> m_obfuscated;
  std::unique_ptr<CountriesPane> m_countries;
  std::unique_ptr<ReportPane> m_report;
  bool m_bCorvianDirty = false;
  std::vector<int32_t> m_aDeleteGoodwordList;
  std::vector<int32_t> m_aDeleteBadwordList;

  // A close saves a long list on a worker: the window stays, disabled, until it is stored,
  // and goes then, or stays with it (and says why) when it could not be.
  struct CloseSave;
  std::unique_ptr<CloseSave> m_closeSave;
  // Saves a list (with the rows still coming into it), or hands it to the close's worker.
  void SaveListPane(ListPane& pane);
  void SaveListsAside();
  // Back on the window's thread once the worker has ended: true keeps the window open.
  bool ListsSavedAside();
  // After the saves of a close: true keeps the window open (a save failed, said to the user).
  bool KeepOpenAfterSave(const std::vector<modDatabase::WriteFailure>& failures);
  // Reads on a worker what a pane shows (the read may wait for a writer of the file) and runs
  // what the read returns on the GUI thread, unless the window has closed meanwhile.
  void LoadOnWorker(std::function<std::function<void(PreferencesWindow&)>()> read);
  // What a pane's work hands back, run on the GUI thread with the window that started it while
  // that is open (null once it has closed).
  using PaneCall = std::function<void(PreferencesWindow*)>;
  // Runs a pane's read or write of the data files on a worker (it may wait for another writer
  // of the file); what it returns runs on the GUI thread afterwards, then `ended`, which runs
  // also when the work failed. Both are dropped on the GUI thread.
  void RunPaneWork(std::function<PaneCall()> work, PaneCall ended);

  // Frame bookkeeping.
  int m_nFailedLoads = 0;
  // The last close was refused because a save failed: the next one goes through regardless.
  bool m_bSaveFailed = false;
  // The saves ran before the close went ahead (and what they threw, for the close to report).
  bool m_bSavedForClose = false;
  std::exception_ptr m_closeSaveError;
  std::shared_ptr<ui::AccountListeners> m_listeners;
  // While true the pane loads run: values they set count as loaded, not as edits.
  bool m_bLoading = false;

  // --- Pane sections: members a pane needs beyond the fields above ---------------------------
  // Corvian (PreferencesCorvian.cpp)
 public:
  // True while a training of the pane runs on its worker.
  bool CorvianWorking() const { return m_bCorvianWorking; }

 private:
  // What a Corvian work hands back, run on the GUI thread when it has ended, with the settings
  // window open then (null when none is).
  using CorvianDone = std::function<void(PreferencesWindow*)>;
  // The good and the bad word list work alike: these take the list (true for the good words).
  void WordListChanged(bool good);
  void AddWord(bool good);
  void UpdateWord(bool good);
  void DeleteWords(bool good);
  // Saves the pane's pending edits; false when they could not be stored.
  bool SaveCorvianEdits();
  // After both lists were reloaded: the queued keys are done or stale.
  void ForgetDeletedWords();
  void SetCorvianWorking(bool working);
  // Runs work on a worker of its own under a wait cursor; the function it returns runs on the
  // GUI thread afterwards.
  void RunCorvianWork(std::function<CorvianDone(std::stop_token)> work);
  // A window opened while a Corvian work of a closed window runs waits for its end, and loads
  // its word lists then; true when it waits.
  bool AwaitCorvianWork();
  // Loads both word lists again; the delete queues are done or stale.
  void ReloadCorvianLists();
  void EnableWordLists(bool enabled);
  // Shows a loaded threshold without marking the pane changed.
  void ShowThreshold(std::optional<int64_t> threshold);
  void InstallTrainingHooks();
  // Shows a stored piece of a training and waits until the window has (or a quit came).
  class PieceShown;
  static void ShowTrainedPiece(const std::vector<int64_t>& keys, modDatabase::TrainingStatus status,
                               const std::shared_ptr<PieceShown>& shown, std::stop_token stop);
  void ShowTestVerdict(const std::string& verdict);
  void TrainSelected(modDatabase::TrainingStatus kind);
  bool PasteInto(bool good);
  bool m_bCorvianWorking = false;
  bool m_bCorvianListsAwaited = false;
  // Opened while a training writes the file: the threshold and the training messages are read
  // on a worker and are shown when they come; the threshold is not saved before.
  bool m_bThresholdAwaited = false;
  bool m_bTrainingRowsAwaited = false;
  // The preview of the chosen training message is read on a worker: counts the reads, so that
  // only the last one is shown; true until it has come.
  uint64_t m_nTrainingPreviews = 0;
  bool m_bTrainingPreviewAwaited = false;
  // The wait cursor of the work this window started; it goes with the window.
  std::shared_ptr<ui::WaitCursor> m_corvianCursor;
};
