/*
 * Runs a pane's slow work on a worker, hands the result back to the window's thread, and questions
 * fields before the window goes. RunWork is the base: result and closing call return in one queued
 * call, which learns there whether the window is still open. LoadOnWorker narrows this to reads
 * whose result is dropped once the window has closed. AskBeforeClose remembers the text accepted
 * for each field, and a refusal leads through GoBackTo to the field's page.
 */
#include "ui/settings/SettingsPane.h"

#include <QPointer>
#include <exception>
#include <memory>
#include <stop_token>
#include <utility>

#include "core/App.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modWindowThread.h"
#include "ui/windows/Controls.h"
#include "ui/windows/Runner.h"

std::shared_ptr<App::Work> SettingsPane::RunWork(const char* what, std::function<Done(std::stop_token)> work,
                                                Done ended, App::AtTheEnd atTheEnd) {
  const QPointer<QObject> life(&m_life);
  const QPointer<ui::Window> window(&m_window);
  // The calls go back whole, so that nothing they hold (a wait cursor) is dropped on the worker.
  auto calls = std::make_shared<std::pair<std::function<Done(std::stop_token)>, Done>>(std::move(work), std::move(ended));
  return App::StartWork(what, [what = std::string(what), life, window, calls](std::stop_token stop) mutable {
    Done shown;
    try {
      // If this throws, `shown` stays empty: the error is logged and only the closing call runs.
      shown = calls->first(stop);
    } catch (const std::exception& e) {
      modLog::Log("Error in " + what + ", " + e.what());
    } catch (...) {
      modLog::Log("Error in " + what + ".");
    }
    calls->first = nullptr;
    modWindowThread::Later([life, window, calls = std::move(calls), shown = std::move(shown)]() mutable {
      // Tested when the call is delivered, not when the work ends, so a window that closes in
      // between still counts as closed.
      const bool open = life && window && !window->Closing();
      if (shown) shown(open);
      if (calls->second) calls->second(open);
      shown = nullptr;
      calls.reset();
    });
  }, atTheEnd);
}

void SettingsPane::LoadOnWorker(const char* what, std::function<std::function<void()>()> read) {
  RunWork(what, [read = std::move(read)](std::stop_token) -> Done {
    std::function<void()> fill = read();
    // An empty function from the read means there is nothing to show.
    if (!fill) return nullptr;
    return [fill = std::move(fill)](bool open) {
      if (open) fill();
    };
  });
}

void SettingsPane::Post(std::function<void()> call) {
  modWindowThread::Later(m_life, std::move(call));
}

bool SettingsPane::AskBeforeClose(PaneFrame& frame, ui::EditField* field, const std::string& title,
                                  const std::string& text) {
  const auto said = m_said.find(field);
  // Compares the text itself, so after Ok on "abc" a change to "abd" asks again.
  if (App::Quitting() || (said != m_said.end() && said->second == field->Text())) return true;
  ui::MessageBoxRequest box;
  box.title = title;
  box.text = text;
  box.buttons = {ui::Button::Ok, ui::Button::Cancel};
  box.defaultButton = ui::Button::Ok;
  box.icon = ui::BoxIcon::Warning;
  if (ui::CurrentRunner().MessageBox(box) == ui::Button::Ok) {
    m_said[field] = field->Text();
    return true;
  }
  GoBackTo(frame, field);
  return false;
}

void SettingsPane::GoBackTo(PaneFrame& frame, ui::EditField* field) {
  // The page comes first, because a hidden field gets the focus only once it is shown.
  frame.ShowPane(PageOf(field));
  if (field == nullptr) return;
  field->setFocus(Qt::OtherFocusReason);
  field->selectAll();
}

int SettingsPane::PageOf(const QWidget* control) const {
  const ui::Control* c = control != nullptr ? m_window.ControlOf(control) : nullptr;
  return c != nullptr ? prefs_layout::PageOfPanel(c->Panel()) : -1;
}

// PortOf gives 0 for text that is no port.
bool SettingsPane::PortFieldTakes(const std::string& text) { return text.empty() || modHelpers::PortOf(text) != 0; }

namespace {
std::string PortRule() {
  return "a number from " + std::to_string(modHelpers::kFirstPort) + " to " + std::to_string(modHelpers::kLastPort);
}
}  // namespace

std::string SettingsPane::PortTakes(const std::string& port) { return port + " is " + PortRule() + "."; }

std::string SettingsPane::NoPortStays(const std::string& port, const std::string& text, const std::string& stays) {
  // With "The HTTP port", "abc" and "8080" this begins: The HTTP port "abc" is no port, and ends:
  // so it stays 8080.
  return port + " \"" + text + "\" is no port (" + PortRule() + "), so it stays " + stays + ".";
}
