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

// The frame's own controls: the page panel, the selector strip and its captions.
#define BRISKO_PREFERENCES_FRAME_CONTROLS(X) \
  X(ui::PagePanel, ppPreference)             \
  X(ui::Canvas, CanvasControlPanel)          \
  X(ui::Canvas, CanvasAccounts)              \
  X(ui::Canvas, CanvasWhitelist)             \
  X(ui::Canvas, CanvasBlacklist)             \
  X(ui::Canvas, CanvasIgnore)                \
  X(ui::Canvas, CanvasCountryFilter)         \
  X(ui::Canvas, CanvasCorvian)               \
  X(ui::Canvas, CanvasReportAbuse)           \
  X(ui::Shape, Line1)                        \
  X(ui::StaticText, StaticTextGeneral)       \
  X(ui::StaticText, StaticTextAccounts)      \
  X(ui::StaticText, StaticTextWhitelist)     \
  X(ui::StaticText, StaticTextBlacklist)     \
  X(ui::StaticText, StaticTextIgnore)        \
  X(ui::StaticText, StaticTextCountry)       \
  X(ui::StaticText, StaticTextCorvian)       \
  X(ui::StaticText, StaticTextReport)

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

  // --- The frame's controls, by layout name, and the panes -------------------------------------
#define BRISKO_PREFERENCES_ACCESSOR(Type, Name) \
  Type* Name() const { return FindAs<Type>(#Name); }
  BRISKO_PREFERENCES_FRAME_CONTROLS(BRISKO_PREFERENCES_ACCESSOR)
#undef BRISKO_PREFERENCES_ACCESSOR
  GeneralPane& General() const { return *m_general; }
  AccountsPane& Accounts() const { return *m_accounts; }
  ListPane& Friends() const { return *m_friends; }
  ListPane& Whitelist() const { return *m_whitelist; }
  ListPane& Blacklist() const { return *m_blacklist; }
  ListPane& Ignorelist() const { return *m_ignorelist; }
  ObfuscatedWordsPane& ObfuscatedWords() const { return *m_obfuscated; }
  SharedBlacklistPane& SharedBlacklist() const { return *m_sharedBlacklist; }
  CountriesPane& Countries() const { return *m_countries; }
  CorvianPane& Corvian() const { return *m_corvian; }
  ReportPane& Report() const { return *m_report; }

  // --- Frame: panes and saving ----------------------------------------------------------------
  // Loads every pane in order; a pane that fails is logged and the others still load.
  void LoadAllPaneData();
  // Saves every pane in order (each writes only while it is changed). A pane whose data file
  // could not be written keeps its edits and its flag; the failures are returned.
  std::vector<modDatabase::WriteFailure> SaveAllPaneData();
  // Grays every selector caption.
  void AllGray();
  // Shows a page (0 General .. 7 Report) as its selector does: page, captions and title.
  void ShowPane(int page) override;
  // The title of each page, 0 .. 7.
  static const char* PaneTitle(int page);

  // --- Frame: menu items and selectors ----------------------------------------------------------
  bool _CloseItem_Action();
  // The pane selectors: a click on one shows its page (ShowPane) and is not consumed.
  bool PaneSelector_MouseDown(int page);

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
  // What the panes ask of the frame.
  PaneFrame& Frame() { return *this; }
  void SaveAllPanes() override { SaveAllPaneData(); }
  bool Training() const override { return m_corvian->CorvianWorking(); }
  bool AddsTrainedAsGoodToFriends() const override;
  void Trained(bool friends, bool reporting) override;

  void BindSelectors();
  // Lays every group box under the controls that stand on it; chains Tab by the tab indexes.
  void StackGroupBoxes();
  // Every pane, in the order the window loads them.
  std::vector<SettingsPane*> Panes() const;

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

  // The panes. The shared blacklist feeds the blacklist: made after it, it goes before it.
  std::unique_ptr<GeneralPane> m_general;
  std::unique_ptr<AccountsPane> m_accounts;
  std::unique_ptr<ListPane> m_friends;
  std::unique_ptr<ListPane> m_whitelist;
  std::unique_ptr<ListPane> m_blacklist;
  std::unique_ptr<ListPane> m_ignorelist;
  std::unique_ptr<ObfuscatedWordsPane> m_obfuscated;
  std::unique_ptr<SharedBlacklistPane> m_sharedBlacklist;
  std::unique_ptr<CountriesPane> m_countries;
  std::unique_ptr<CorvianPane> m_corvian;
  std::unique_ptr<ReportPane> m_report;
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
