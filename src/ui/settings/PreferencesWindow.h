#pragma once
// The settings window: the frame that holds the panes, one class each behind SettingsPane, on
// the pages of the page panel ppPreference. The frame makes the controls from the layout tables
// (PreferencesLayout*.cpp), switches the pages with the selector strip, opens (loads every pane
// in order) and closes: it asks each pane before it goes, saves every changed pane (a long list
// on a worker) and restarts the listeners. The window's own handlers, its menu items and
// selectors, are thin entries into the frame or a pane.
//
// The state of the open window lives in the panes: their controls, their changed flags and
// their delete queues. A pane's save returns at once while its flag is false; otherwise it
// clears the flag, then writes. Rows are never stored twice: a save writes the key of every
// row it inserts back into its row and empties its delete queue after the deletes, so a second
// save in one window's life writes nothing new.
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/WriteWatch.h"
#include "ui/settings/AccountsPane.h"
#include "ui/settings/CorvianPane.h"
#include "ui/settings/CountriesPane.h"
#include "ui/settings/GeneralPane.h"
#include "ui/settings/ListPane.h"
#include "ui/settings/ObfuscatedWordsPane.h"
#include "ui/settings/ReportPane.h"
#include "ui/settings/SettingsPane.h"
#include "ui/settings/SharedBlacklistPane.h"
#include "ui/windows/Controls.h"
#include "ui/windows/Window.h"

namespace ui {
class AccountListeners;
}

// The frame's own control: the page panel. The pages, their selectors and captions are the
// layout's (prefs_layout::Pages).
#define BRISKO_PREFERENCES_FRAME_CONTROLS(X) X(ui::PagePanel, ppPreference)

// Every pane of the window, one line each, in the order the window makes, binds and loads them:
//   its class, its name (its accessor, the name another pane reloads it by),
//   what it is made with besides the window,
//   its place among the saves and that step's name (0 and null: nothing to save),
//   its steps of the open's loads: each step's name and the pane's call.
// The shared blacklist feeds the blacklist: made after it, it goes before it.
#define BRISKO_PREFERENCES_PANES(X)                                                                                    \
  X(AccountsPane, Accounts, (Frame()), 2, "SaveAccounts", ({"LoadAccounts", &AccountsPane::Load}))                     \
  X(ListPane, Friends, (ListPane::kFriends), 3, "SaveFriends", ({"LoadFriends", &ListPane::Load}))                     \
  X(ListPane, Whitelist, (ListPane::kWhitelist), 4, "SaveWhitelist", ({"LoadWhitelist", &ListPane::Load}))             \
  X(ListPane, Blacklist, (ListPane::kBlacklist), 5, "SaveBlacklist", ({"LoadBlacklist", &ListPane::Load}))             \
  X(SharedBlacklistPane, SharedBlacklist, (Blacklist()), 0, nullptr, ())                                               \
  X(ListPane, Ignorelist, (ListPane::kIgnorelist), 6, "SaveIgnorelist", ({"LoadIgnorelist", &ListPane::Load}))         \
  X(CountriesPane, Countries, (), 8, "SaveCountry", ({"LoadCountries", &CountriesPane::Load}))                         \
  X(CorvianPane, Corvian, (Frame()), 9, "SaveCorvian",                                                                 \
    ({"LoadCorvian", &CorvianPane::LoadWordLists}, {"LoadTrainingMessages", &CorvianPane::LoadTrainingMessages}))      \
  X(ReportPane, Report, (Frame()), 7, "SaveReportingPreferences",                                                      \
    ({"LoadReportingMessages", &ReportPane::LoadReportingMessages},                                                    \
     {"LoadReportingPreferences", &ReportPane::LoadReportingPreferences}))                                             \
  X(GeneralPane, General, (Frame()), 1, "SaveGeneralPreferences", ({"LoadGeneralPreferences", &GeneralPane::Load}))    \
  X(ObfuscatedWordsPane, ObfuscatedWords, (), 10, "SaveObfuscatedWords",                                               \
    ({"LoadObfuscatedWords", &ObfuscatedWordsPane::Load}))

class PreferencesWindow : public ui::Window, private PaneFrame {
 public:
  PreferencesWindow();
  ~PreferencesWindow() override;

  // The open settings window, or a new one (built, loaded and shown). Reaching an open window
  // reloads nothing and keeps its page.
  static PreferencesWindow* PreferencesWindowInstance();
  // The open settings window (the one made last, unless it closes), or null: the one way to
  // it and its panes, whichever started the work that asks (a training's end, the start's box).
  static PreferencesWindow* Current();
  // The status window's Preferences... item: the window, shown and in front.
  static void Show();
  // The run's listeners, which closing the window restarts so that changed accounts take
  // effect; a window without them restarts nothing.
  void UseListeners(std::shared_ptr<ui::AccountListeners> listeners) { m_listeners = std::move(listeners); }

  // --- The frame's controls, by layout name, and the panes -------------------------------------
#define BRISKO_PREFERENCES_ACCESSOR(Type, Name) \
  Type* Name() const { return FindAs<Type>(#Name); }
  BRISKO_PREFERENCES_FRAME_CONTROLS(BRISKO_PREFERENCES_ACCESSOR)
#undef BRISKO_PREFERENCES_ACCESSOR
#define BRISKO_PREFERENCES_PANE_ACCESSOR(Class, Name, ...) \
  Class& Name() const { return *m_pane##Name; }
  BRISKO_PREFERENCES_PANES(BRISKO_PREFERENCES_PANE_ACCESSOR)
#undef BRISKO_PREFERENCES_PANE_ACCESSOR

  // --- Frame: panes and saving ----------------------------------------------------------------
  // Loads every pane in order; a step that fails is logged and the others still load.
  void LoadAllPaneData();
  // Saves every pane in order (each writes only while it is changed). A pane whose data file
  // could not be written keeps its edits and its flag; the failures are returned.
  std::vector<modDatabase::WriteFailure> SaveAllPaneData();
  // Grays every selector caption.
  void AllGray();
  // Shows a page (its number in the layout's table of pages) as its selector does: page,
  // captions and title.
  void ShowPane(int page) override;

  // --- Frame: menu items and selectors ----------------------------------------------------------
  bool _CloseItem_Action();
  // The pane selectors: a click on one shows its page (ShowPane) and is not consumed.
  bool PaneSelector_MouseDown(int page);

  // --- State, readable by tests ----------------------------------------------------------------
  // Some pane holds edits not saved yet.
  bool AnyPaneChanged() const;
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
  // What the panes ask of the frame.
  friend PaneFrame* PaneFrame::OpenFrame();
  PaneFrame& Frame() { return *this; }
  SettingsPane* Pane(std::string_view name) override;
  void SaveAllPanes() override { SaveAllPaneData(); }
  void ReloadPane(std::string_view name) override;
  bool SwitchShownOn(std::string_view control) override;
  bool PaneWorking() override;

  void BindSelectors();
  // Lays every group box under the controls that stand on it; chains Tab by the tab indexes.
  void StackGroupBoxes();
  // Every pane with its name, in the order of the table.
  struct NamedPane {
    const char* name;
    SettingsPane* pane;
  };
  std::vector<NamedPane> Panes() const;

  // A close saves a long list on a worker: the window stays, disabled, until it is stored,
  // and goes then, or stays with it (and says why) when it could not be.
  struct CloseSave;
  // Saves a list (with the rows still coming into it), or hands it to the close's worker.
  void SaveListPane(ListPane& pane);
  void SaveListsAside();
  // Back on the window's thread once the worker has ended: true keeps the window open.
  bool ListsSavedAside();
  // After the saves of a close: true keeps the window open (a save failed, said to the user).
  bool KeepOpenAfterSave(const std::vector<modDatabase::WriteFailure>& failures);

  // The panes, made in the order of the table with the window and what their line gives.
#define BRISKO_PREFERENCES_PANE_WITH(...) *this __VA_OPT__(, ) __VA_ARGS__
#define BRISKO_PREFERENCES_PANE_MEMBER(Class, Name, With, ...) \
  std::unique_ptr<Class> m_pane##Name = std::make_unique<Class>(BRISKO_PREFERENCES_PANE_WITH With);
  BRISKO_PREFERENCES_PANES(BRISKO_PREFERENCES_PANE_MEMBER)
#undef BRISKO_PREFERENCES_PANE_MEMBER
#undef BRISKO_PREFERENCES_PANE_WITH
  // After the panes: its worker, which saves their lists, ends before they go.
  std::unique_ptr<CloseSave> m_closeSave;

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
};
