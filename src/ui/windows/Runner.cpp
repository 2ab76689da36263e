/*
 * Turns requests to the user into Qt dialogs or into recorded entries, depending on which runner
 * sits in one static slot. CurrentRunner looks the slot up at each call, and the short forms go
 * through it, so a swap takes effect with the next request. The Qt runner waits in nested event
 * loops for modal windows, message boxes and choosers, while its Tell calls return at once. The
 * scripted runner waits nowhere and takes its answers from queues. ScopedRunner pairs two
 * InstallRunner calls, so nested scopes must end in the reverse order of their start.
 */
#include "ui/windows/Runner.h"

#include <QApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <QUrl>
#include <map>
#include <mutex>

#include "ui/windows/Window.h"

namespace ui {
namespace {

QMessageBox::StandardButton ToQt(Button b) {
  switch (b) {
    case Button::Ok: return QMessageBox::Ok;
    case Button::Cancel: return QMessageBox::Cancel;
    case Button::Yes: return QMessageBox::Yes;
    case Button::No: return QMessageBox::No;
    case Button::None: break;
  }
  return QMessageBox::NoButton;
}

// Takes the int that exec() returns; a result outside the four mapped buttons becomes
// Button::None, so callers must be ready for it.
Button FromQt(int b) {
  switch (b) {
    case QMessageBox::Ok: return Button::Ok;
    case QMessageBox::Cancel: return Button::Cancel;
    case QMessageBox::Yes: return Button::Yes;
    case QMessageBox::No: return Button::No;
    default: return Button::None;
  }
}

QMessageBox::Icon ToQt(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Information: return QMessageBox::Information;
    case BoxIcon::Warning: return QMessageBox::Warning;
    case BoxIcon::Critical: return QMessageBox::Critical;
    case BoxIcon::Question: return QMessageBox::Question;
    case BoxIcon::None: break;
  }
  return QMessageBox::NoIcon;
}

class QtRunner : public Runner {
 public:
  // A local loop that ends when the window is gone or hidden, so that a second request for
  // the same window while it is shown waits for the same close.
  void RunModal(Window& window) override {
    // Showing or opening the window runs its event hooks, which may close it; the guard turns null
    // if it is deleted meanwhile.
    QPointer<Window> guard(&window);
    // Qt takes a new modality only when the window is shown again.
    if (window.windowModality() != Qt::ApplicationModal) {
      // Hiding a visible window here lets the show() below apply the new modality.
      const bool shown = window.isVisible();
      if (shown) window.hide();
      window.setWindowModality(Qt::ApplicationModal);
    }
    if (!window.IsOpen()) window.Open();
    window.show();
    window.raise();
    window.activateWindow();
    QEventLoop loop;
    QObject::connect(&window, &QObject::destroyed, &loop, &QEventLoop::quit);
    // The callback stays with the window if the loop is never entered, so it may run after this
    // function has returned and must not touch a dead loop.
    QPointer<QEventLoop> guardLoop(&loop);
    window.OnClosed([guardLoop] {
      if (guardLoop) guardLoop->quit();
    });
    // A window closed during opening sends no further signal to quit on, so waiting for it would
    // hang; hence the check just before exec().
    if (guard && guard->isVisible() && !guard->Closing()) loop.exec();
  }

  Button MessageBox(const MessageBoxRequest& request) override {
    QMessageBox box(ToQt(request.icon), QString::fromStdString(request.title), QString::fromStdString(request.text),
                    QMessageBox::NoButton, QApplication::activeWindow());
    for (Button b : request.buttons) box.addButton(ToQt(b));
    // Must follow addButton: Qt looks the default up among the buttons the box already has.
    if (request.defaultButton != Button::None) box.setDefaultButton(ToQt(request.defaultButton));
    return FromQt(box.exec());
  }

  void Tell(Window& window) override {
    // A window left application modal by an earlier RunModal becomes non-modal again here, but not
    // while visible, when Qt would not take the change.
    if (!window.isVisible()) window.setWindowModality(Qt::NonModal);
    if (!window.IsOpen()) window.Open();
    window.show();
    window.raise();
  }

  // A window of its own, not a child of the window in front: it stays when that one closes. A
  // box of a place still shown takes the new texts instead.
  void Tell(const MessageBoxRequest& request) override {
    // The [] creates a null entry the first time a place is used. A request without a place gets
    // no entry, so it always makes a new box.
    QPointer<QMessageBox>* held = request.place.empty() ? nullptr : &m_places[request.place];
    QMessageBox* box = held != nullptr ? held->data() : nullptr;
    if (box == nullptr) {
      box = new QMessageBox(ToQt(request.icon), QString::fromStdString(request.title),
                            QString::fromStdString(request.text), QMessageBox::NoButton);
      // Deleting the box on close clears the QPointer in m_places, which is how the next Tell for
      // that place knows to build a new one.
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->setWindowModality(Qt::NonModal);
      for (Button b : request.buttons) box->addButton(ToQt(b));
      if (held != nullptr) *held = box;
    } else {
      box->setIcon(ToQt(request.icon));
      box->setWindowTitle(QString::fromStdString(request.title));
      box->setText(QString::fromStdString(request.text));
    }
    box->show();
    box->raise();
  }

  void Beep() override { QApplication::beep(); }

  std::optional<std::string> ChooseFileToOpen(const FileChooserRequest& request) override {
    return Choose(request, QFileDialog::AcceptOpen, QString::fromStdString(request.folder));
  }

  std::optional<std::string> ChooseFileToSave(const FileChooserRequest& request) override {
    QString start = QString::fromStdString(request.folder);
    // Folder "/home/docs" with name "a.txt" starts at "/home/docs/a.txt"; without a folder the
    // start is just "a.txt".
    if (!request.suggestedName.empty()) {
      start = start.isEmpty() ? QString::fromStdString(request.suggestedName)
                              : start + "/" + QString::fromStdString(request.suggestedName);
    }
    return Choose(request, QFileDialog::AcceptSave, start);
  }

  // A chooser with a prompt is Qt's own dialog, with the prompt in a line below its fields.
  static std::optional<std::string> Choose(const FileChooserRequest& request, QFileDialog::AcceptMode mode,
                                           const QString& start) {
    QFileDialog dialog(QApplication::activeWindow(), QString::fromStdString(request.title), start,
                       QString::fromStdString(request.filter));
    dialog.setAcceptMode(mode);
    dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    if (!request.prompt.empty()) {
      // The prompt needs a Qt layout to sit in, which a native dialog does not offer, so this
      // comes before layout() is read.
      dialog.setOption(QFileDialog::DontUseNativeDialog);
      if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout())) {
        auto* prompt = new QLabel(QString::fromStdString(request.prompt), &dialog);
        prompt->setObjectName("ChooserPrompt");
        // Keeps Qt from reading markup in the prompt, so "<b>" shows as typed.
        prompt->setTextFormat(Qt::PlainText);
        prompt->setWordWrap(true);
        // Rows count from 0, so rowCount() is the first free row: in a grid of 4 rows and 3
        // columns the prompt takes row 4 across 3 columns.
        grid->addWidget(prompt, grid->rowCount(), 0, 1, grid->columnCount());
      }
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return dialog.selectedFiles().first().toStdString();
  }

  bool OpenURL(const std::string& url) override {
    return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
  }

 private:
  std::map<std::string, QPointer<QMessageBox>> m_places;  // the boxes told in a place; null once closed
};

// The slot starts with a Qt runner on first use and is returned by reference so that InstallRunner
// can swap its content. It never holds null, which CurrentRunner relies on when it dereferences
// it.
std::unique_ptr<Runner>& Installed() {
  static std::unique_ptr<Runner> runner = MakeQtRunner();
  return runner;
}

}  // namespace

std::unique_ptr<Runner> MakeQtRunner() { return std::make_unique<QtRunner>(); }

Runner& CurrentRunner() { return *Installed(); }

// The swap leaves the old runner in the parameter, which is then returned. A caller that drops the
// result destroys that runner, so a reference from CurrentRunner must not be kept across this
// call.
std::unique_ptr<Runner> InstallRunner(std::unique_ptr<Runner> runner) {
  if (!runner) runner = MakeQtRunner();
  std::swap(Installed(), runner);
  return runner;
}

void MsgBox(const std::string& text) {
  CurrentRunner().MessageBox({.text = text, .buttons = {Button::Ok}, .icon = BoxIcon::None});
}

Button AskYesNo(const std::string& text, BoxIcon icon) {
  return CurrentRunner().MessageBox({.text = text, .buttons = {Button::Yes, Button::No}, .icon = icon});
}

void Beep() { CurrentRunner().Beep(); }

// --- ScriptedRunner ------------------------------------------------------------------------

void ScriptedRunner::RunModal(Window& window) {
  if (!window.IsOpen()) window.Open();
  asked.push_back({"modal", window.objectName().toStdString()});
}

// Answers come from the script first, then the default button, then the first button. With an
// empty script and no default, a Yes/No box answers Yes; a box without buttons answers Ok.
Button ScriptedRunner::MessageBox(const MessageBoxRequest& box) {
  asked.push_back({"box", box.text});
  if (!boxAnswers.empty()) {
    Button answer = boxAnswers.front();
    boxAnswers.pop_front();
    return answer;
  }
  if (box.defaultButton != Button::None) return box.defaultButton;
  return box.buttons.empty() ? Button::Ok : box.buttons.front();
}

void ScriptedRunner::Tell(Window& window) {
  if (!window.IsOpen()) window.Open();
  asked.push_back({"told", window.objectName().toStdString()});
}

void ScriptedRunner::Tell(const MessageBoxRequest& box) {
  asked.push_back({"told", box.text});
  // A second box for the same place overwrites the first text here, while asked keeps both.
  if (!box.place.empty()) shownIn[box.place] = box.text;
}

void ScriptedRunner::Beep() { asked.push_back({"beep", ""}); }

// Shares fileAnswers with ChooseFileToSave, so a script lists its files in the order the choosers
// appear, whichever kind they are. A nullopt in the queue is used up like a file and means
// cancelled.
std::optional<std::string> ScriptedRunner::ChooseFileToOpen(const FileChooserRequest& request) {
  asked.push_back({"open", request.title});
  choosers.push_back(request);
  if (fileAnswers.empty()) return std::nullopt;
  auto answer = fileAnswers.front();
  fileAnswers.pop_front();
  return answer;
}

std::optional<std::string> ScriptedRunner::ChooseFileToSave(const FileChooserRequest& request) {
  asked.push_back({"save", request.title});
  choosers.push_back(request);
  if (fileAnswers.empty()) return std::nullopt;
  auto answer = fileAnswers.front();
  fileAnswers.pop_front();
  return answer;
}

bool ScriptedRunner::OpenURL(const std::string& url) {
  asked.push_back({"url", url});
  return urlOpens;
}

int ScriptedRunner::Count(const std::string& kind) const {
  int n = 0;
  for (const auto& a : asked) n += a.kind == kind ? 1 : 0;
  return n;
}

// Searches from the newest record back. An empty result can also be a record with empty text, as
// beeps have; Count tells the two apart.
std::string ScriptedRunner::Last(const std::string& kind) const {
  for (auto it = asked.rbegin(); it != asked.rend(); ++it) {
    if (it->kind == kind) return it->text;
  }
  return "";
}

// The raw pointer is taken before the body moves the runner into the slot, where the ownership
// then lies.
ScopedRunner::ScopedRunner(std::unique_ptr<Runner> runner) : m_runner(runner.get()) {
  m_previous = InstallRunner(std::move(runner));
}

// InstallRunner returns the scoped runner here, and dropping that result destroys it.
ScopedRunner::~ScopedRunner() { InstallRunner(std::move(m_previous)); }

}  // namespace ui
