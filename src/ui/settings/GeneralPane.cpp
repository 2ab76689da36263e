#include "ui/settings/GeneralPane.h"

#include <QApplication>
#include <QCursor>
#include <QPainter>
#include <QString>
#include <QValidator>
#include <limits>

#include "core/App.h"
#include "core/WriteWatch.h"
#include "core/modGeneralPreferences.h"
#include "core/modGeneralSettings.h"
#include "core/modHelpers.h"
#include "core/modLog.h"
#include "core/modPreferences.h"
#include "dns/modEmailAddress.h"
#include "reporting/modSMTPWire.h"
#include "ui/settings/ListEntries.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Runner.h"

namespace {

namespace gp = modGeneralPreferences;
namespace general = modGeneralSettings;

const QColor kStripe(0xED, 0xF3, 0xFE);

ui::Picture OnPicture() { return ui::LoadPicture("ballgreen_nomask_graybkgnd.png"); }
ui::Picture OffPicture() { return ui::LoadPicture("ballred_nomask_graybkgnd.png"); }

// Icon, then help tag, then caption.
void ShowState(ui::BevelButton* b, const prefs_layout::GeneralSwitch& row, bool on) {
  if (b == nullptr) return;
  b->Icon(on ? OnPicture() : OffPicture());
  b->setToolTip(QString::fromUtf8(on ? row.onTag : row.offTag));
  b->Caption(prefs_layout::SwitchCaption(row, on));
}

// On exactly when the icon is the shared green ball (a missing picture reads as off).
bool IsOn(const ui::BevelButton* b) {
  const ui::Picture on = OnPicture();
  return b != nullptr && on != nullptr && b->Icon() == on;
}


// Any port a web server may listen on, in digits alone, as the save takes it. A text it does
// not take waits as typed (no key is dropped, so the field never shows a number the user did
// not type): leaving the field says what it takes, and the close what stays.
class PortValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    return modHelpers::PortOf(input.toStdString()) != 0 ? Acceptable : Intermediate;
  }
};

// What the forward-to field's text is stored as: the address typed, or the one of a "Name
// <address>" form; "" for an empty field; nullopt for a text that no exchanger can be sent
// (the whole text is refused, never some of its characters).
std::optional<std::string> ForwardAddressOf(const std::string& text) {
  if (text.empty()) return std::string();
  const std::string address = modEmailAddress::AngleAddress(text).value_or(text);
  if (modSMTPWire::SendableAddress(address).empty()) return std::nullopt;
  return address;
}

class ForwardAddressValidator : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    return ForwardAddressOf(input.toStdString()) ? Acceptable : Intermediate;
  }
};

constexpr const char* kForwardAddressTakes =
    "One address such as me@example.com or Me <me@example.com>, with only ASCII before the @.";

// A number setting's text as stored, or its default (its row's) when the file holds none.
std::string StoredText(const general::Values& stored, general::NumberKey key) {
  return stored.Text(key).value_or(std::to_string(stored.Number(key)));
}

// The message size threshold: a number of bytes.
bool ThresholdTakes(const std::string& text) {
  const std::optional<int64_t> n = text.empty() || text[0] == '+' || text[0] == '-' ? std::nullopt
                                                                                    : modHelpers::WholeNumber(text);
  return n && *n <= std::numeric_limits<int32_t>::max();
}

}  // namespace

GeneralPane::GeneralPane(ui::Window& window, PaneFrame& frame)
    : SettingsPane(window),
      m_frame(frame),
      m_strLoadedHTTPPort(StoredText(general::Values(), general::kHTTPPort)),
      m_strLoadedThreshold(StoredText(general::Values(), general::kMessageSizeThreshold)) {}

void GeneralPane::Bind() {
  for (const prefs_layout::GeneralSwitch& row : prefs_layout::GeneralSwitches()) {
    m_window.Bind(row.control, &ui::BevelButton::Action, [this, &row] { FlipSwitch(row); });
  }
  On("HTTPPortEditField", &ui::EditField::KeyDown, this, &GeneralPane::HTTPPortEditField_KeyDown);
  HTTPPortEditField()->setValidator(new PortValidator(HTTPPortEditField()));
  HTTPPortEditField()->RefusalText(PortTakes("The HTTP port"));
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

void GeneralPane::FlipSwitch(const prefs_layout::GeneralSwitch& row) {
  ui::BevelButton* b = m_window.FindAs<ui::BevelButton>(row.control);
  if (b == nullptr) return;
  // The test is against the red ball: a switch always shows one of the two.
  const bool on = b->Icon() == OffPicture();
  ShowState(b, row, on);
  if (row.setting == general::kDebug) App::Debug(on);
  MarkChanged();
}

bool GeneralPane::SwitchIsOn(const ui::BevelButton* button) { return IsOn(button); }

// --- Loading and saving -----------------------------------------------------------------------

void GeneralPane::Load() {
  const auto stored = general::Current();  // every setting of one save
  const bool hasRow = stored->Has(general::kDebug);  // the GeneralPreferences row
  // The debug switch shows the run's own; the others what the row holds, or the layout's state.
  for (const prefs_layout::GeneralSwitch& s : prefs_layout::GeneralSwitches()) {
    ui::BevelButton* b = m_window.FindAs<ui::BevelButton>(s.control);
    if (s.setting == general::kDebug) ShowState(b, s, App::Debug());
    else if (hasRow) ShowState(b, s, stored->On(s.setting));
  }
  if (hasRow) {
    const std::string address = stored->Text(general::kForwardAddress).value_or("");
    ForwardEmailAddressEditField()->Text(address);
    m_strLoadedForwardAddress = address;
    const std::string serverPort = stored->Text(general::kForwardServerPort).value_or("");
    ForwardPort()->Text(serverPort);
    m_strLoadedForwardPort = serverPort;
  } else {
    // A profile without the row gets it, with what the pane shows, when the window closes.
    MarkChanged();
    KeepChangedAfterLoad();
  }
  m_strLoadedHTTPPort = StoredText(*stored, general::kHTTPPort);
  HTTPPortEditField()->Text(m_strLoadedHTTPPort);
  m_strLoadedThreshold = StoredText(*stored, general::kMessageSizeThreshold);
  MessageSizeThresholdEditField()->Text(m_strLoadedThreshold);
  ui::ListBox* lb = ForwardsListBox();
  for (const general::ForwardRow& row : stored->Forwards()) {
    lb->AddRow(row.key);
    lb->Cell(lb->LastIndex(), 1, row.address);
  }
  AddForwardButton()->setEnabled(false);
  DeleteForwardButton()->setEnabled(false);
}

void GeneralPane::Save() {
  if (!Changed()) return;
  MarkChanged(false);
  general::Values edits;
  for (const prefs_layout::GeneralSwitch& row : prefs_layout::GeneralSwitches())
    edits.SetOn(row.setting, IsOn(m_window.FindAs<ui::BevelButton>(row.control)));
  // A text that a field does not take was said before the window went: the stored value stays.
  const std::string address =
      ForwardAddressOf(ForwardEmailAddressEditField()->Text()).value_or(m_strLoadedForwardAddress);
  edits.SetText(general::kForwardAddress, address);
  const std::string serverPort =
      PortFieldTakes(ForwardPort()->Text()) ? ForwardPort()->Text() : m_strLoadedForwardPort;
  edits.SetText(general::kForwardServerPort, serverPort);
  const int port = modHelpers::PortOf(HTTPPortEditField()->Text());
  if (port == 0 && HTTPPortEditField()->Text() != m_strLoadedHTTPPort) {
    modLog::Log("HTTP port field holds no port, the HTTP port stays " + m_strLoadedHTTPPort + ".");
  }
  edits.SetText(general::kHTTPPort, port != 0 ? std::to_string(port) : m_strLoadedHTTPPort);
  const std::string threshold = ThresholdTakes(MessageSizeThresholdEditField()->Text())
                                    ? MessageSizeThresholdEditField()->Text()
                                    : m_strLoadedThreshold;
  edits.SetText(general::kMessageSizeThreshold, threshold);
  ui::ListBox* lb = ForwardsListBox();
  std::vector<general::ForwardRow> forwards;
  for (int row = 0; row < lb->RowCount(); ++row) forwards.push_back({lb->Cell(row, 0), lb->Cell(row, 1)});
  edits.SetForwards(std::move(forwards));
  if (general::Save(edits)) {
    m_strLoadedForwardAddress = address;
    m_strLoadedForwardPort = serverPort;
    m_strLoadedThreshold = threshold;
  }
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
  if (!HTTPPortHeld()) return false;
  const std::string address = ForwardEmailAddressEditField()->Text();
  if (address != m_strLoadedForwardAddress && !ForwardAddressOf(address) &&
      !AskBeforeClose(m_frame, ForwardEmailAddressEditField(), "Forward Email",
                      "The forward-to address \"" + address + "\" cannot be sent to (" + kForwardAddressTakes +
                          "), so the forward-to address stays " +
                          (m_strLoadedForwardAddress.empty() ? "empty" : m_strLoadedForwardAddress) + "."))
    return false;
  const std::string port = ForwardPort()->Text();
  // None given: the forwarder's 25.
  if (port != m_strLoadedForwardPort && !PortFieldTakes(port) &&
      !AskBeforeClose(m_frame, ForwardPort(), "Forward Email",
                      NoPortStays("The forwarding port", port,
                                  m_strLoadedForwardPort.empty() ? "25" : m_strLoadedForwardPort)))
    return false;
  const std::string threshold = MessageSizeThresholdEditField()->Text();
  return threshold == m_strLoadedThreshold || ThresholdTakes(threshold) ||
         AskBeforeClose(m_frame, MessageSizeThresholdEditField(), "Message Size Threshold",
                        "The message size threshold \"" + threshold +
                            "\" is no number of bytes, so the threshold stays " + m_strLoadedThreshold + ".");
}

bool GeneralPane::HTTPPortHeld() {
  ui::EditField* field = HTTPPortEditField();
  const std::string text = field->Text();
  const int port = modHelpers::PortOf(text);
  if (text == m_strLoadedHTTPPort || m_strHTTPPortSaid == text) return true;
  if (port != 0 && port == modHelpers::PortOf(m_strLoadedHTTPPort)) return true;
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
    box.text = NoPortStays("The HTTP port", text, m_strLoadedHTTPPort);
    box.icon = ui::BoxIcon::Warning;
  }
  if (ui::CurrentRunner().MessageBox(box) == ui::Button::Ok) {
    m_strHTTPPortSaid = text;
    return true;
  }
  // Back to the field, to put it right.
  GoBackTo(m_frame, field);
  return false;
}

void GeneralPane::RemoveDeletedForwardedBevelButton_Action() {
  ui::BevelButton* button = RemoveDeletedForwardedBevelButton();
  if (!button->isEnabled()) return;  // the last removal is still under way
  if (ui::AskYesNo("Remove forwarded messages?") != ui::Button::Yes) return;
  // Removed on a worker: a training may hold the file. The button waits for its end.
  button->setEnabled(false);
  RunWork(
      "the removal of forwarded messages",
      [](std::stop_token) {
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
  // The compress would come between two of a training's pieces and keep every other connection
  // out of the file while it copies it: it is refused until the training has ended.
  if (m_frame.PaneWorking()) {
    ui::MsgBox("The database cannot be compressed while a training runs. Compress it once the training has ended.");
    return;
  }
  // On a worker: the compression waits for every other writer of the file. The wait cursor
  // stays until it has ended, also when the window has gone meanwhile.
  button->setEnabled(false);
  auto cursor = std::make_shared<ui::WaitCursor>();
  RunWork(
      "the compress",
      [](std::stop_token) {
        gp::CompressBriskoDatabase();
        return Done();
      },
      [this, cursor](bool open) mutable {
        cursor.reset();
        if (open) CompressBriskoDatabaseBevelButton()->setEnabled(true);
      });
}
