#include "ui/settings/GeneralPane.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QString>
#include <QValidator>
#include <charconv>

#include "core/App.h"
#include "core/WriteWatch.h"
#include "core/modGeneralPreferences.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "reporting/modSMTPWire.h"
#include "ui/settings/ListEntries.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"

namespace {

namespace gp = modGeneralPreferences;

const QColor kStripe(0xED, 0xF3, 0xFE);

// One row per switch, in the order the pane loads them.
struct SwitchRow {
  const char* control;
  gp::Switch column;
  const char* label;
  const char* onTag;
  const char* offTag;
};

const SwitchRow kSwitches[] = {
    {"DebugBevelButton", gp::kDebug, "Debug Log", "On, generating log.txt.",
     "Off, not generating log.txt."},
    {"TrainingBevelButton", gp::kTraining, "Collect Email For Training",
     "On, collecting training messages.", "Off, not collecting training messages."},
    {"CollectingSpamBevelButton", gp::kAbuseCollecting, "Collect Email For Reporting",
     "On, collecting spam for abuse reporting.", "Off, not collecting spam for abuse reporting."},
    {"PromptBeforeExitBevelButton", gp::kPromptBeforeExit, "Prompt Before Exit",
     "On, prompt me before exiting program.", "Off, do not prompt me before exiting."},
    {"ForwardEmailBevelButton", gp::kForwardEmail, "Forward Valid Email To iPhone",
     "On, forward my email to the address below.", "Off, do not forward my email."},
    {"MoveTrainedAsBadToReportingBevelButton", gp::kMoveTrainedAsBadToReporting,
     "Move Messages Trained As Bad To Reporting", "On, move messages trained as bad to reporting.",
     "Off, do not move messages trained as bad to reporting."},
    {"EmailContainingImagesMustBeFriendBevelButton", gp::kEmailWithImagesMustBeFriend,
     "Email Containing Images Must Be Friend", "On, email containing images must be from a friend.",
     "Off, email containing images will be processed as usual."},
    {"EnforceURLCountryBlockingBevelButton", gp::kEnforceCountryFilterForURLs,
     "Enforce Country Filter For URLs", "Embedded URLs will be checked against Country Filter",
     "Embedded URLs will not be checked against Country Filter"},
    {"ObfuscatedWordAsSpamBevelButton", gp::kObfuscatedWordsAreSpam, "Obfuscated Word Is Spam",
     "Obfuscated words, like v1agra, will mark the message as spam.",
     "Obfuscated words, like v1agra, will be parsed and rated with all other words."},
    {"AddTrainedAsGoodToFriends", gp::kAddTrainedAsGoodToFriends, "Add Trained As Good To Friends",
     "On, messages trained as good will be added to friends list.",
     "Off, messages trained as good will not be added to friends list."},
    {"MarkMassMailerAsSpamBevelButton", gp::kMarkTheBatAsSpam, "Mark Mass Mailer As Spam",
     "On, email that contains the X-Mailer header from Mass Mailer will be marked as spam.",
     "Off, email that contains the X-Mailer header from Mass Mailer will be rated as usual."},
};

ui::Picture OnPicture() { return ui::LoadPicture("ballgreen_nomask_graybkgnd.png"); }
ui::Picture OffPicture() { return ui::LoadPicture("ballred_nomask_graybkgnd.png"); }

// Icon, then help tag, then caption.
void ShowState(ui::BevelButton* b, const SwitchRow& row, bool on) {
  if (b == nullptr) return;
  b->Icon(on ? OnPicture() : OffPicture());
  b->setToolTip(QString::fromUtf8(on ? row.onTag : row.offTag));
  b->Caption(std::string(row.label) + (on ? " On" : " Off"));
}

// On exactly when the icon is the shared green ball (a missing picture reads as off).
bool IsOn(const ui::BevelButton* b) {
  const ui::Picture on = OnPicture();
  return b != nullptr && on != nullptr && b->Icon() == on;
}

// The port of a text of 1 to 65535 in digits: what the HTTP port field may be saved as; 0 for
// anything else. An empty field or 0 would leave every web request without a port.
int PortOf(const std::string& text) {
  int port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  const bool whole = !text.empty() && error == std::errc() && end == text.data() + text.size();
  return whole && port >= 1 && port <= 65535 ? port : 0;
}


// Any port a web server may listen on, in digits alone, as the save takes it: a text that would
// go past 65535 is refused as typed (Qt's integer validator lets it through while it has no
// more digits than the top), and so is a sign or a blank, typed or pasted.
class PortValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    if (input.isEmpty()) return Intermediate;
    for (const QChar c : input) {
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return Invalid;
    }
    bool number = false;
    const uint port = input.toUInt(&number);
    if (!number || port > 65535) return Invalid;
    return port == 0 ? Intermediate : Acceptable;
  }
};

constexpr const char* kHTTPPortTakes = "The HTTP port is a number from 1 to 65535.";

// A forward-to address that an exchanger can be sent (or none): a character that no such
// address holds, a second "@" or a letter other than ASCII before the "@" is refused as typed;
// an address not yet whole (no domain, a trailing dot) waits for more.
class ForwardAddressValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    const std::string text = input.toStdString();
    if (text.empty() || !modSMTPWire::SendableAddress(text).empty()) return Acceptable;
    const size_t at = text.find('@');
    if (at != std::string::npos && text.find('@', at + 1) != std::string::npos) return Invalid;
    constexpr std::string_view kNever = "\"<>(),;:\\[]";
    for (size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c <= ' ' || c == 0x7F || kNever.find(text[i]) != std::string_view::npos) return Invalid;
      if (c >= 0x80 && i < at) return Invalid;  // the local part so far (all of it before an "@")
    }
    return Intermediate;
  }
};

constexpr const char* kForwardAddressTakes =
    "One address such as me@example.com: no blanks, quotes or brackets, only ASCII before the @.";

}  // namespace

void GeneralPane::Bind() {
  for (size_t i = 0; i < std::size(kSwitches); ++i) {
    m_window.Bind(kSwitches[i].control, &ui::BevelButton::Action, [this, i] { FlipSwitch(static_cast<int>(i)); });
  }
  On("HTTPPortEditField", &ui::EditField::KeyDown, this, &GeneralPane::HTTPPortEditField_KeyDown);
  HTTPPortEditField()->setValidator(new PortValidator(HTTPPortEditField()));
  HTTPPortEditField()->RefusalText(kHTTPPortTakes);
  On("ForwardPort", &ui::EditField::TextChange, this, &GeneralPane::ForwardPort_TextChange);
  On("ForwardEmailAddressEditField", &ui::EditField::TextChange, this,
     &GeneralPane::ForwardEmailAddressEditField_TextChange);
  ForwardEmailAddressEditField()->setValidator(new ForwardAddressValidator(ForwardEmailAddressEditField()));
  ForwardEmailAddressEditField()->RefusalText(kForwardAddressTakes);
  On("RemoveDeletedForwardedBevelButton", &ui::BevelButton::Action, this,
     &GeneralPane::RemoveDeletedForwardedBevelButton_Action);
  On("ForwardsListBox", &ui::ListBox::CellBackgroundPaint, this, &GeneralPane::ForwardsListBox_CellBackgroundPaint);
  On("ForwardsListBox", &ui::ListBox::Change, this, &GeneralPane::ForwardsListBox_Change);
  On("ForwardToEditField", &ui::EditField::KeyDown, this, &GeneralPane::ForwardToEditField_KeyDown);
  On("AddForwardButton", &ui::BevelButton::Action, this, &GeneralPane::AddForwardButton_Action);
  On("DeleteForwardButton", &ui::BevelButton::Action, this, &GeneralPane::DeleteForwardButton_Action);
  On("CompressBriskoDatabaseBevelButton", &ui::BevelButton::Action, this,
     &GeneralPane::CompressBriskoDatabaseBevelButton_Action);
  On("MessageSizeThresholdEditField", &ui::EditField::TextChange, this,
     &GeneralPane::MessageSizeThresholdEditField_TextChange);
}

// --- Switches ---------------------------------------------------------------------------------

void GeneralPane::FlipSwitch(int index) {
  const SwitchRow& row = kSwitches[index];
  ui::BevelButton* b = m_window.FindAs<ui::BevelButton>(row.control);
  if (b == nullptr) return;
  // The test is against the red ball: a switch always shows one of the two.
  const bool on = b->Icon() == OffPicture();
  ShowState(b, row, on);
  if (row.column == gp::kDebug) App::Debug(on);
  MarkChanged();
}

bool GeneralPane::SwitchIsOn(const ui::BevelButton* button) { return IsOn(button); }

// --- Loading and saving -----------------------------------------------------------------------

void GeneralPane::Load() {
  ShowState(DebugBevelButton(), kSwitches[0], App::Debug());
  const gp::GeneralPreferences prefs = gp::Load();
  if (prefs.hasRow) {
    for (size_t i = 1; i < std::size(kSwitches); ++i) {
      ShowState(m_window.FindAs<ui::BevelButton>(kSwitches[i].control), kSwitches[i],
                prefs.switches[kSwitches[i].column]);
    }
    ForwardEmailAddressEditField()->Text(prefs.emailAddress);
    m_strLoadedForwardAddress = prefs.emailAddress;
    ForwardPort()->Text(prefs.serverPort);
  } else {
    // A profile without the row gets it, with what the pane shows, when the window closes.
    MarkChanged();
    KeepChangedAfterLoad();
  }
  m_strLoadedHTTPPort = prefs.hasHTTPPort ? prefs.httpPort : "80";
  HTTPPortEditField()->Text(m_strLoadedHTTPPort);
  MessageSizeThresholdEditField()->Text(prefs.hasMessageSizeThreshold ? prefs.messageSizeThreshold : "1000000");
  ui::ListBox* lb = ForwardsListBox();
  for (const gp::ForwardRow& row : prefs.forwards) {
    lb->AddRow(row.key);
    lb->Cell(lb->LastIndex(), 1, row.address);
  }
  AddForwardButton()->setEnabled(false);
  DeleteForwardButton()->setEnabled(false);
}

void GeneralPane::Save() {
  if (!Changed()) return;
  MarkChanged(false);
  gp::GeneralPreferences prefs;
  for (const SwitchRow& row : kSwitches)
    prefs.switches[row.column] = IsOn(m_window.FindAs<ui::BevelButton>(row.control));
  // An address that cannot be sent to was refused with a note: the stored one stays.
  prefs.emailAddress = ForwardEmailAddressEditField()->hasAcceptableInput() ? ForwardEmailAddressEditField()->Text()
                                                                            : m_strLoadedForwardAddress;
  prefs.serverPort = ForwardPort()->Text();
  const int port = PortOf(HTTPPortEditField()->Text());
  if (port == 0 && HTTPPortEditField()->Text() != m_strLoadedHTTPPort) {
    modLog::Log("HTTP port field holds no port, the HTTP port stays " + m_strLoadedHTTPPort + ".");
  }
  prefs.httpPort = port != 0 ? std::to_string(port) : m_strLoadedHTTPPort;
  prefs.messageSizeThreshold = MessageSizeThresholdEditField()->Text();
  ui::ListBox* lb = ForwardsListBox();
  for (int row = 0; row < lb->RowCount(); ++row) prefs.forwards.push_back({lb->Cell(row, 0), lb->Cell(row, 1)});
  if (gp::Save(prefs)) m_strLoadedForwardAddress = prefs.emailAddress;
}

// --- Forward addresses ------------------------------------------------------------------------

bool GeneralPane::ForwardsListBox_CellBackgroundPaint(ui::Graphics& g, int row, int) {
  if (row % 2 == 0) g.painter.fillRect(0, 0, g.width, g.height, kStripe);
  return false;
}

void GeneralPane::ForwardsListBox_Change() {
  DeleteForwardButton()->setEnabled(ForwardsListBox()->ListIndex() != -1);
}

void GeneralPane::AddForwardButton_Action() {
  listentries::AddLB_EFPair(ForwardsListBox(), ForwardToEditField());
  AddForwardButton()->setEnabled(false);
  MarkChanged();
}

void GeneralPane::DeleteForwardButton_Action() {
  ui::ListBox* lb = ForwardsListBox();
  const int row = lb->ListIndex();
  if (row == -1) return;
  lb->RemoveRow(row);
  MarkChanged();
}

// Judged by the text before the key changes it.
bool GeneralPane::ForwardToEditField_KeyDown(const std::string&) {
  AddForwardButton()->setEnabled(!ForwardToEditField()->Text().empty());
  return false;
}

void GeneralPane::ForwardEmailAddressEditField_TextChange() { MarkChanged(); }
void GeneralPane::ForwardPort_TextChange() { MarkChanged(); }

// --- Numeric fields and upkeep ----------------------------------------------------------------

bool GeneralPane::HTTPPortEditField_KeyDown(const std::string&) {
  MarkChanged();
  return false;
}

void GeneralPane::MessageSizeThresholdEditField_TextChange() { MarkChanged(); }

bool GeneralPane::ValidateBeforeClose() {
  ui::EditField* field = HTTPPortEditField();
  const std::string text = field->Text();
  const int port = PortOf(text);
  if (text == m_strLoadedHTTPPort || m_strHTTPPortSaid == text) return true;
  if (port != 0 && port == PortOf(m_strLoadedHTTPPort)) return true;
  // Ended from outside: nobody may be there to answer. The save logs what it keeps.
  if (App::Quitting()) return true;
  ui::MessageBoxRequest box;
  box.title = "HTTP Port";
  box.buttons = {ui::Button::Ok, ui::Button::Cancel};
  box.defaultButton = ui::Button::Ok;
  if (port != 0) {
    box.text = "The HTTP port changes from " + m_strLoadedHTTPPort + " to " + std::to_string(port) +
               ". The network test and the abuse-contact directory use it from now on.";
    box.icon = ui::BoxIcon::Question;
  } else {
    box.text = "The HTTP port field holds no port (a number from 1 to 65535), so the HTTP port stays " +
               m_strLoadedHTTPPort + ".";
    box.icon = ui::BoxIcon::Warning;
  }
  if (ui::CurrentRunner().MessageBox(box) == ui::Button::Ok) {
    m_strHTTPPortSaid = text;
    return true;
  }
  // Back to the field, to put it right.
  m_frame.ShowPane(kPage);
  field->setFocus(Qt::OtherFocusReason);
  field->selectAll();
  return false;
}

void GeneralPane::RemoveDeletedForwardedBevelButton_Action() {
  ui::BevelButton* button = RemoveDeletedForwardedBevelButton();
  if (!button->isEnabled()) return;  // the last removal is still under way
  if (ui::AskYesNo("Remove forwarded messages?") != ui::Button::Yes) return;
  // Removed on a worker: a training may hold the file. The button waits for its end.
  button->setEnabled(false);
  RunWork(
      [] {
        modDatabase::WriteWatch watch;
        if (gp::RemoveForwardedMessages()) return Done();
        const std::string why = watch.Failed() ? watch.Text()
                                               : modPreferences::GetPreferencesFolderItem("brisko.data")
                                                         .value_or(std::filesystem::path("brisko.data"))
                                                         .string() +
                                                     " could not be written.";
        return Done([why](bool) {
          modHelpers::ShowErrorDialog("Error removing forwarded messages.", why + "\r\nNo message was removed.\r\n");
        });
      },
      [this](bool open) {
        if (open) RemoveDeletedForwardedBevelButton()->setEnabled(true);
      });
}

void GeneralPane::CompressBriskoDatabaseBevelButton_Action() {
  ui::BevelButton* button = CompressBriskoDatabaseBevelButton();
  if (!button->isEnabled()) return;  // compressing already
  // On a worker: the compression waits for every other writer of the file. The wait cursor
  // stays until it has ended, also when the window has gone meanwhile.
  button->setEnabled(false);
  auto cursor = std::make_shared<ui::WaitCursor>();
  RunWork(
      [] {
        gp::CompressBriskoDatabase();
        return Done();
      },
      [this, cursor](bool open) mutable {
        cursor.reset();
        if (open) CompressBriskoDatabaseBevelButton()->setEnabled(true);
      });
}
