// The settings window's frame: creation, opening, pane selection, closing, and the saves of
// long lists off the window's thread when it closes.
#include "ui/settings/PreferencesWindow.h"

#include <QApplication>
#include <QColor>
#include <QPalette>
#include <algorithm>
#include <cassert>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <utility>

#include "core/App.h"
#include "core/modFilterLists.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "ui/windows/WindowServices.h"
#include "ui/settings/ListEntries.h"
#include "ui/settings/PreferencesLayout.h"
#include "ui/settings/PreferencesLoadProbe.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/ListBox.h"
#include "ui/windows/Runner.h"

namespace {

ui::Guarded<PreferencesWindow> s_current;
std::function<void(const std::string&)> s_loadProbe;
std::function<void(const std::string&)> s_closeProbe;

const QColor kBlack(0, 0, 0);
const QColor kGray(128, 128, 128);

void TextColour(ui::StaticText* label, const QColor& colour) {
  if (label == nullptr) return;
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

}  // namespace

void prefs_testing::SetLoadProbe(std::function<void(const std::string& load)> probe) {
  s_loadProbe = std::move(probe);
}

void prefs_testing::SetCloseProbe(std::function<void(const std::string& step)> probe) {
  s_closeProbe = std::move(probe);
}

PreferencesWindow::PreferencesWindow() {
  setObjectName("PreferencesWindow");
  s_current = this;
  prefs_layout::Build(*this);
  for (const NamedPane& p : Panes()) p.pane->Bind();
  BindSelectors();
  AddMenuHandler("CloseItem", [this] { return _CloseItem_Action(); });
  StackGroupBoxes();
}

PreferencesWindow::~PreferencesWindow() {
  // Its panes go before the guard clears: nothing reaches them through Current() meanwhile.
  if (s_current == this) s_current = nullptr;
}

PreferencesWindow* PreferencesWindow::PreferencesWindowInstance() {
  if (PreferencesWindow* open = Current()) return open;
  auto* made = new PreferencesWindow;  // deleted once closed
  made->Open();
  return made;
}

PreferencesWindow* PreferencesWindow::Current() {
  PreferencesWindow* w = s_current.data();
  return (w != nullptr && !w->Closing()) ? w : nullptr;
}

void PreferencesWindow::Show() {
  PreferencesWindow* w = PreferencesWindowInstance();
  w->show();
  w->raise();
  w->activateWindow();
}

std::vector<PreferencesWindow::NamedPane> PreferencesWindow::Panes() const {
#define BRISKO_PREFERENCES_NAMED_PANE(Class, Name, ...) {#Name, m_pane##Name.get()},
  return {BRISKO_PREFERENCES_PANES(BRISKO_PREFERENCES_NAMED_PANE)};
#undef BRISKO_PREFERENCES_NAMED_PANE
}

void PreferencesWindow::BindSelectors() {
  const auto pages = prefs_layout::Pages();
  for (size_t page = 0; page < pages.size(); ++page) {
    ui::Canvas* selector = FindAs<ui::Canvas>(pages[page].selector);
    selector->MouseDown = [this, page = static_cast<int>(page)](int, int) { return PaneSelector_MouseDown(page); };
  }
}

// Controls that stand on a group box but belong to the page are created before it; the box
// goes underneath so that it neither hides them nor takes their clicks. The Tab key then
// follows the declared tab indexes within each container and page.
void PreferencesWindow::StackGroupBoxes() {
  std::map<std::pair<const ui::Control*, int>, std::vector<ui::Control*>> chains;
  for (int i = 0; i < ControlCount(); ++i) {
    ui::Control* c = ControlAt(i);
    if (c->Widget() == nullptr) continue;
    if (c->Kind() == ui::ControlKind::GroupBox) c->Widget()->lower();
    if (c->TabIndex() >= 0) chains[{c->Parent(), c->Panel()}].push_back(c);
  }
  for (auto& [where, controls] : chains) {
    std::stable_sort(controls.begin(), controls.end(),
                     [](const ui::Control* a, const ui::Control* b) { return a->TabIndex() < b->TabIndex(); });
    for (size_t i = 1; i < controls.size(); ++i) QWidget::setTabOrder(controls[i - 1]->Widget(), controls[i]->Widget());
  }
}

// --- What the panes ask ---------------------------------------------------------------------

PaneFrame* PaneFrame::OpenFrame() {
  PreferencesWindow* open = PreferencesWindow::Current();
  return open != nullptr ? &open->Frame() : nullptr;
}

SettingsPane* PreferencesWindow::Pane(std::string_view name) {
  for (const NamedPane& p : Panes()) {
    if (name == p.name) return p.pane;
  }
  return nullptr;
}

void PreferencesWindow::ReloadPane(std::string_view name) {
  if (SettingsPane* pane = Pane(name)) return pane->Reload();
  modLog::Log("No settings pane is named " + std::string(name) + ".");
  assert(!"a pane reloads a pane the window does not hold");
}

bool PreferencesWindow::SwitchShownOn(std::string_view control) {
  return GeneralPane::SwitchIsOn(FindAs<ui::BevelButton>(std::string(control)));
}

bool PreferencesWindow::PaneWorking() {
  for (const NamedPane& p : Panes()) {
    if (p.pane->Working()) return true;
  }
  return false;
}

// --- Opening and closing ------------------------------------------------------------------

void PreferencesWindow::Event_Open() {
  const prefs_layout::Page& first = prefs_layout::Pages().front();
  AllGray();
  TextColour(FindAs<ui::StaticText>(first.caption), kBlack);
  setWindowTitle(first.title);
  LoadAllPaneData();
  for (const NamedPane& p : Panes()) p.pane->Opened();
}

namespace {

// A load step of a pane's line in the table: its name and the pane's call.
template <typename Pane>
struct LoadStep {
  const char* name;
  void (Pane::*load)();
};

}  // namespace

void PreferencesWindow::LoadAllPaneData() {
  // The steps of every pane in the order of the table: a step that fails is logged and the
  // others still load.
  std::vector<std::pair<const char*, std::function<void()>>> steps;
#define BRISKO_PREFERENCES_STEPS(...) {__VA_ARGS__}
#define BRISKO_PREFERENCES_LOADS(Class, Name, With, SavePlace, SaveName, Loads)                           \
  for (const LoadStep<Class>& step : std::initializer_list<LoadStep<Class>> BRISKO_PREFERENCES_STEPS Loads) { \
    steps.emplace_back(step.name, [pane = m_pane##Name.get(), load = step.load] { (pane->*load)(); });      \
  }
  BRISKO_PREFERENCES_PANES(BRISKO_PREFERENCES_LOADS)
#undef BRISKO_PREFERENCES_LOADS
#undef BRISKO_PREFERENCES_STEPS
  m_nFailedLoads = 0;
  for (const NamedPane& p : Panes()) p.pane->LoadsStarting();
  m_bLoading = true;
  for (const auto& [name, load] : steps) {
    try {
      if (s_loadProbe) s_loadProbe(name);
      load();
    } catch (const std::exception& e) {
      ++m_nFailedLoads;
      modLog::Log(std::string("Error loading settings pane, ") + name + "(): " + e.what());
    } catch (...) {
      ++m_nFailedLoads;
      modLog::Log(std::string("Error loading settings pane, ") + name + "()");
    }
  }
  m_bLoading = false;
  for (const NamedPane& p : Panes()) p.pane->LoadsDone();
}

namespace {

// Each pane's place among the saves (0: it saves nothing) is its own.
constexpr bool EachSavePlaceOnce() {
#define BRISKO_PREFERENCES_SAVE_PLACE(Class, Name, With, SavePlace, ...) SavePlace,
  constexpr int places[] = {BRISKO_PREFERENCES_PANES(BRISKO_PREFERENCES_SAVE_PLACE)};
#undef BRISKO_PREFERENCES_SAVE_PLACE
  for (size_t i = 0; i < std::size(places); ++i) {
    for (size_t j = i + 1; j < std::size(places); ++j) {
      if (places[i] != 0 && places[i] == places[j]) return false;
    }
  }
  return true;
}
static_assert(EachSavePlaceOnce(), "two panes of BRISKO_PREFERENCES_PANES take one place among the saves");

}  // namespace

std::vector<modDatabase::WriteFailure> PreferencesWindow::SaveAllPaneData() {
  struct Step {
    int place;
    const char* name;
    SettingsPane* pane;
  };
#define BRISKO_PREFERENCES_SAVE(Class, Name, With, SavePlace, SaveName, Loads) {SavePlace, SaveName, m_pane##Name.get()},
  Step steps[] = {BRISKO_PREFERENCES_PANES(BRISKO_PREFERENCES_SAVE)};
#undef BRISKO_PREFERENCES_SAVE
  std::stable_sort(std::begin(steps), std::end(steps), [](const Step& a, const Step& b) { return a.place < b.place; });
  modDatabase::WriteWatch all;  // every pane's failures, once per file and kind
  for (const Step& step : steps) {
    if (step.name == nullptr) continue;  // nothing to save
    if (s_closeProbe) s_closeProbe(step.name);
    modDatabase::WriteWatch watch;
    // A list may go to the close's worker.
    if (auto* list = dynamic_cast<ListPane*>(step.pane)) {
      SaveListPane(*list);
    } else {
      step.pane->Save();
    }
    // Not stored: the edits stay in the pane and are saved again next time.
    if (watch.Failed()) step.pane->MarkChanged();
  }
  return all.Failures();
}

// --- Long lists saved off the window's thread -----------------------------------------------

namespace {

// A list with this many rows to write is saved on a worker when the window closes: its
// save takes longer than the window may keep from answering.
constexpr size_t kLongList = 5000;

// A quit: the windows save before they answer, whatever it takes.
bool QuitUnderWay() { return App::Quitting() || ui::ClosingAllWindows(); }

}  // namespace

struct PreferencesWindow::CloseSave {
  struct List {
    ListPane* pane;
    std::vector<int32_t> deleted;
    std::vector<std::string> keys, texts;  // the list's rows, made rows for the save on the worker
    std::vector<std::string> notShown;     // rows still coming into the list
    std::vector<modFilterLists::Row> rows;  // the list's rows, then those not yet shown
    size_t shown = 0;                       // rows of the list itself
    bool saved = false;
  };
  std::vector<List> lists;
  // The failures of the saves done on the window's thread, then of those on the worker.
  std::vector<modDatabase::WriteFailure> failures;
  std::unique_ptr<ui::WaitCursor> cursor;
  // The save's worker, one the quit waits for; waited for before the rest goes.
  std::shared_ptr<App::Work> worker;
  ~CloseSave() {
    if (worker) worker->Wait();
  }
};

void PreferencesWindow::SaveListPane(ListPane& pane) {
  // A close takes the rows still coming in with the list; another save shows them first.
  if (m_closeSave == nullptr) {
    pane.Save();
    return;
  }
  std::vector<std::string> notShown = pane.TakeIncoming();
  ui::ListBox* lb = pane.List();
  const size_t rows = static_cast<size_t>(lb->RowCount()) + notShown.size();
  if (!pane.Changed() || rows < kLongList || QuitUnderWay()) {
    if (!notShown.empty()) listentries::AppendRows(lb, notShown);
    pane.Save();
    return;
  }
  CloseSave::List list{&pane, pane.DeleteQueue(), lb->ColumnCells(0), lb->ColumnCells(1), std::move(notShown)};
  m_closeSave->lists.push_back(std::move(list));
}

void PreferencesWindow::SaveListsAside() {
  CloseSave* save = m_closeSave.get();
  save->cursor = std::make_unique<ui::WaitCursor>();
  setEnabled(false);
  auto write = [save, probe = s_closeProbe](std::stop_token) -> SettingsPane::Done {
    modDatabase::WriteWatch watch;
    // The files that failed are said also when a save breaks off.
    struct Said {
      const modDatabase::WriteWatch& watch;
      std::vector<modDatabase::WriteFailure>& failures;
      ~Said() { failures.insert(failures.end(), watch.Failures().begin(), watch.Failures().end()); }
    } said{watch, save->failures};
    for (CloseSave::List& list : save->lists) {
      list.shown = list.texts.size();
      list.rows.reserve(list.shown + list.notShown.size());
      for (size_t i = 0; i < list.shown; ++i) list.rows.push_back({std::move(list.keys[i]), std::move(list.texts[i])});
      for (std::string& text : list.notShown) list.rows.push_back({modFilterLists::kNewKey, std::move(text)});
      modDatabase::WriteWatch listWatch;
      std::string error;
      try {
        if (probe) probe("SaveListAside");
        list.saved = modFilterLists::Save(list.pane->Which(), list.deleted, list.rows);
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "an unknown error";
      }
      // A list not stored for no failure of its file (it threw) is said all the same, or the
      // window would go without it; the other lists are still saved.
      if (!list.saved && !listWatch.Failed()) {
        if (!error.empty()) modLog::Log("Error in the save of the lists, " + error);
        watch.Add({platform::DbErrorKind::Other,
                   modPreferences::PreferencesFolderItemPath("preferences.data").value_or(std::filesystem::path()),
                   error});
      }
    }
    return nullptr;
  };
  // The user asked for it: a quit, also one of the display going, waits for its end.
  save->worker = save->lists.front().pane->RunWork(
      "the save of the lists", std::move(write),
      [this](bool open) {
        if (open && m_closeSave && !ListsSavedAside()) close();
      },
      App::AtTheEnd::kFinished);
}

bool PreferencesWindow::ListsSavedAside() {
  const std::unique_ptr<CloseSave> save = std::move(m_closeSave);
  save->worker->Wait();
  setEnabled(true);
  for (CloseSave::List& list : save->lists) {
    if (list.saved) {
      list.pane->Stored({}, true);  // the window goes: its rows need no keys
      continue;
    }
    // The window stays with the list as it was, and the keys of any rows that were stored.
    list.pane->Stored(list.rows, false);
    std::vector<std::vector<std::string>> notShown;
    for (size_t i = list.shown; i < list.rows.size(); ++i) notShown.push_back({list.rows[i].key, list.rows[i].text});
    list.pane->List()->AddRows(notShown);
  }
  return KeepOpenAfterSave(save->failures);
}

// --- Closing ----------------------------------------------------------------------------------

bool PreferencesWindow::Event_CancelClose() {
  if (m_closeSave) {
    // Long lists are being saved: the window goes when they are, unless a quit waits for them.
    if (!QuitUnderWay()) return true;
    return ListsSavedAside();
  }
  if (m_bSavedForClose) return false;  // saved, and the window may go
  for (const NamedPane& p : Panes()) {
    if (!p.pane->ValidateBeforeClose()) return true;
  }
  std::vector<modDatabase::WriteFailure> failures;
  m_closeSave = std::make_unique<CloseSave>();
  try {
    failures = SaveAllPaneData();
  } catch (...) {
    m_closeSaveError = std::current_exception();  // reported by the close, as before
  }
  if (!m_closeSave->lists.empty()) {
    m_closeSave->failures = std::move(failures);
    SaveListsAside();
    return true;
  }
  m_closeSave.reset();
  return KeepOpenAfterSave(failures);
}

bool PreferencesWindow::KeepOpenAfterSave(const std::vector<modDatabase::WriteFailure>& failures) {
  m_bSavedForClose = true;
  if (failures.empty()) return false;
  std::string hints;
  for (const auto& failure : failures) hints += failure.Text() + "\r\n";
  // Ended from outside (a logout): nobody may be there to close an error window, and the
  // quit must not wait for one. What could not be saved is logged and given up.
  if (App::Quitting()) {
    modLog::Log("Error saving settings. " + hints + "The changes that could not be saved are lost.");
    return false;
  }
  // A second close that fails too lets the window go: the user was told what is lost.
  const bool giveUp = m_bSaveFailed;
  m_bSaveFailed = true;
  m_bSavedForClose = giveUp;
  hints += giveUp ? "The changes that could not be saved are lost.\r\n"
                  : "Your changes are still in the settings window. Close it again once the file can be written; "
                    "if it still cannot be, closing it gives them up.\r\n";
  modHelpers::ShowErrorDialog("Error saving settings.", hints);
  return !giveUp;
}

void PreferencesWindow::Event_Close() {
  bool saved = false;
  try {
    if (!m_bSavedForClose) SaveAllPaneData();
    if (m_closeSaveError) std::rethrow_exception(m_closeSaveError);
    saved = true;
  } catch (...) {
    // Saves that failed are lost; the listeners keep running as they are.
    App::ReportUnhandledException(std::current_exception());
  }
  // After the saves, whatever they did: the panes' work stops, or goes on without the window.
  try {
    if (s_closeProbe) s_closeProbe("Closed");
    for (const NamedPane& p : Panes()) p.pane->Closed();
  } catch (...) {
    App::ReportUnhandledException(std::current_exception());
    return;
  }
  if (saved && m_listeners) m_listeners->RestartListeners();
}

bool PreferencesWindow::_CloseItem_Action() {
  Close();
  return true;
}

bool PreferencesWindow::AnyPaneChanged() const {
  const auto panes = Panes();
  return std::any_of(panes.begin(), panes.end(), [](const NamedPane& p) { return p.pane->Changed(); });
}

// --- Pane selection -----------------------------------------------------------------------

void PreferencesWindow::AllGray() {
  for (const prefs_layout::Page& page : prefs_layout::Pages()) TextColour(FindAs<ui::StaticText>(page.caption), kGray);
}

void PreferencesWindow::ShowPane(int page) {
  const auto pages = prefs_layout::Pages();
  if (page < 0 || static_cast<size_t>(page) >= pages.size()) return;
  if (ui::PagePanel* panel = ppPreference()) panel->Value(page);
  AllGray();
  TextColour(FindAs<ui::StaticText>(pages[page].caption), kBlack);
  setWindowTitle(pages[page].title);
}

bool PreferencesWindow::PaneSelector_MouseDown(int page) {
  ShowPane(page);
  return false;
}
