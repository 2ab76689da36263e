#pragma once
// Everything that waits for the user or leaves the program goes through one runner: modal
// windows, message boxes, beeps, file choosers and opening a page in the browser, and the
// windows that only say something, which it shows without waiting. The program installs the Qt
// runner; tests install a ScriptedRunner that answers from a script and records what was asked.
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

class Window;

// Button codes as the message box answers them.
enum class Button { None = 0, Ok = 1, Cancel = 2, Yes = 6, No = 7 };
enum class BoxIcon { None, Information, Warning, Critical, Question };

struct MessageBoxRequest {
  std::string title;
  std::string text;
  std::vector<Button> buttons{Button::Ok};
  BoxIcon icon = BoxIcon::None;
  Button defaultButton = Button::None;
  // For a box that says a state (Tell): the one box of that state's place, brought up to date by
  // the next box told there instead of another one added beside it. Empty: a box of its own.
  std::string place;
};

struct FileChooserRequest {
  std::string title;
  std::string prompt;        // shown in the chooser; empty: none
  std::string folder;        // start folder; empty: the runner's choice
  std::string suggestedName; // save chooser
  std::string filter;        // e.g. "Text files (*.txt)"
};

class Runner {
 public:
  virtual ~Runner() = default;
  // Shows the window modally and returns once it is closed (or gone).
  virtual void RunModal(Window& window) = 0;
  virtual Button MessageBox(const MessageBoxRequest& box) = 0;
  // A window or a box that only says something: shown, and returned from at once. Whatever
  // shows one (a timer, the listeners' start, a worker's report) goes on while it stays open,
  // as it may for as long as the user is away. A window asked for again while it is shown is
  // raised with its new texts.
  virtual void Tell(Window& window) = 0;
  virtual void Tell(const MessageBoxRequest& box) = 0;
  virtual void Beep() = 0;
  // A file to read or to write, or nullopt when the user cancelled.
  virtual std::optional<std::string> ChooseFileToOpen(const FileChooserRequest& request) = 0;
  virtual std::optional<std::string> ChooseFileToSave(const FileChooserRequest& request) = 0;
  // Opens a page (file:// or http(s)://) in the user's browser; false when it could not.
  virtual bool OpenURL(const std::string& url) = 0;
};

// The runner in use (the Qt runner until another is installed).
Runner& CurrentRunner();
// Installs a runner and returns the one it replaces; null restores the Qt runner.
std::unique_ptr<Runner> InstallRunner(std::unique_ptr<Runner> runner);
std::unique_ptr<Runner> MakeQtRunner();

// Short forms.
// A modal message box with one text and an Ok button.
void MsgBox(const std::string& text);
Button AskYesNo(const std::string& text, BoxIcon icon = BoxIcon::Question);
void Beep();

// Answers from a script and keeps a record; modal windows are left open and returned from
// at once, so a test reads them after the call.
class ScriptedRunner : public Runner {
 public:
  struct Asked {
    std::string kind;  // "modal", "box", "told" (a window or box shown without waiting), "beep", "open", "save", "url"
    std::string text;  // window's objectName, box text, chooser title, URL
  };

  void RunModal(Window& window) override;
  Button MessageBox(const MessageBoxRequest& box) override;
  void Tell(Window& window) override;
  void Tell(const MessageBoxRequest& box) override;
  void Beep() override;
  std::optional<std::string> ChooseFileToOpen(const FileChooserRequest& request) override;
  std::optional<std::string> ChooseFileToSave(const FileChooserRequest& request) override;
  bool OpenURL(const std::string& url) override;

  // Answers in order; a box with no answer left takes its default button (else its first).
  std::deque<Button> boxAnswers;
  // Files in order; none left answers "cancelled".
  std::deque<std::optional<std::string>> fileAnswers;
  // What OpenURL answers: false plays a desktop without a URL launcher.
  bool urlOpens = true;
  std::vector<Asked> asked;
  // The boxes told in a place, by place: their texts as last told.
  std::map<std::string, std::string> shownIn;
  // Every chooser request, in order.
  std::vector<FileChooserRequest> choosers;

  int Count(const std::string& kind) const;
  // The text of the last record of that kind, or "".
  std::string Last(const std::string& kind) const;
};

// Installs a runner for a scope and puts the previous one back.
class ScopedRunner {
 public:
  explicit ScopedRunner(std::unique_ptr<Runner> runner);
  ~ScopedRunner();
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;
  Runner& Get() const { return *m_runner; }

 private:
  Runner* m_runner;
  std::unique_ptr<Runner> m_previous;
};

}  // namespace ui
