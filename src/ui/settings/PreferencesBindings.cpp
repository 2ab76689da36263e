// The settings window's handlers, bound to the controls that its layout made.
#include <QValidator>
#include <string>
#include <string_view>
#include <utility>

#include "reporting/modSMTPWire.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/splitter/SmartSplitter.h"

namespace {

using W = PreferencesWindow;

// Binds an event of the control of that name to a handler of the window.
template <typename C, typename HookType, typename Method>
void On(PreferencesWindow* w, const char* name, HookType C::*hook, Method method) {
  w->Bind(name, hook, [w, method](auto&&... args) { return (w->*method)(std::forward<decltype(args)>(args)...); });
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

void PreferencesWindow::BindHandlers() {
  On(this, "GoodwordlistListBox", &ui::ListBox::CellBackgroundPaint, &W::GoodwordlistListBox_CellBackgroundPaint);
  On(this, "GoodwordlistListBox", &ui::ListBox::Change, &W::GoodwordlistListBox_Change);
  On(this, "GoodwordlistListBox", &ui::ListBox::CompareRows, &W::GoodwordlistListBox_CompareRows);
  On(this, "GoodwordlistListBox", &ui::ListBox::KeyDown, &W::GoodwordlistListBox_KeyDown);
  On(this, "GoodwordsAddButton", &ui::BevelButton::Action, &W::GoodwordsAddButton_Action);
  On(this, "GoodwordsDeleteButton", &ui::BevelButton::Action, &W::GoodwordsDeleteButton_Action);
  On(this, "GoodwordsEditButton", &ui::BevelButton::Action, &W::GoodwordsEditButton_Action);
  On(this, "BadwordlistListBox", &ui::ListBox::CellBackgroundPaint, &W::BadwordlistListBox_CellBackgroundPaint);
  On(this, "BadwordlistListBox", &ui::ListBox::Change, &W::BadwordlistListBox_Change);
  On(this, "BadwordlistListBox", &ui::ListBox::CompareRows, &W::BadwordlistListBox_CompareRows);
  On(this, "BadwordlistListBox", &ui::ListBox::KeyDown, &W::BadwordlistListBox_KeyDown);
  On(this, "BadwordsAddButton", &ui::BevelButton::Action, &W::BadwordsAddButton_Action);
  On(this, "BadwordsDeleteButton", &ui::BevelButton::Action, &W::BadwordsDeleteButton_Action);
  On(this, "BadwordsEditButton", &ui::BevelButton::Action, &W::BadwordsEditButton_Action);
  On(this, "TrainingListBox", &ui::ListBox::CellBackgroundPaint, &W::TrainingListBox_CellBackgroundPaint);
  On(this, "TrainingListBox", &ui::ListBox::CellTextPaint, &W::TrainingListBox_CellTextPaint);
  On(this, "TrainingListBox", &ui::ListBox::Change, &W::TrainingListBox_Change);
  On(this, "TrainingListBox", &ui::ListBox::CompareRows, &W::TrainingListBox_CompareRows);
  On(this, "TrainingListBox", &ui::ListBox::KeyDown, &W::TrainingListBox_KeyDown);
  On(this, "TrainGoodBevelButton", &ui::BevelButton::Action, &W::TrainGoodBevelButton_Action);
  On(this, "TrainBadBevelButton", &ui::BevelButton::Action, &W::TrainBadBevelButton_Action);
  On(this, "ReportingListBox", &ui::ListBox::CellBackgroundPaint, &W::ReportingListBox_CellBackgroundPaint);
  On(this, "ReportingListBox", &ui::ListBox::CellTextPaint, &W::ReportingListBox_CellTextPaint);
  On(this, "ReportingListBox", &ui::ListBox::Change, &W::ReportingListBox_Change);
  On(this, "ReportingListBox", &ui::ListBox::CompareRows, &W::ReportingListBox_CompareRows);
  On(this, "ReportingListBox", &ui::ListBox::KeyDown, &W::ReportingListBox_KeyDown);
  On(this, "ReportExcludedCheckBox", &ui::CheckBox::Action, &W::ReportExcludedCheckBox_Action);
  On(this, "ReportSpamvertizedURLsCheckbox", &ui::CheckBox::Action, &W::ReportSpamvertizedURLsCheckbox_Action);
  On(this, "DeleteMessageButton", &ui::BevelButton::Action, &W::DeleteMessageButton_Action);
  On(this, "ReportAllButton", &ui::BevelButton::Action, &W::ReportAllButton_Action);
  On(this, "DebugBevelButton", &ui::BevelButton::Action, &W::DebugBevelButton_Action);
  On(this, "TrainingBevelButton", &ui::BevelButton::Action, &W::TrainingBevelButton_Action);
  On(this, "CollectingSpamBevelButton", &ui::BevelButton::Action, &W::CollectingSpamBevelButton_Action);
  On(this, "SMTPServerEditField", &ui::EditField::TextChange, &W::SMTPServerEditField_TextChange);
  On(this, "SMTPServerPortEditField", &ui::EditField::TextChange, &W::SMTPServerPortEditField_TextChange);
  On(this, "SMTPServerUserNameEditField", &ui::EditField::TextChange, &W::SMTPServerUserNameEditField_TextChange);
  On(this, "SMTPServerUseLoginCheckBox", &ui::CheckBox::Action, &W::SMTPServerUseLoginCheckBox_Action);
  On(this, "SMTPServerPasswordEditField", &ui::EditField::TextChange, &W::SMTPServerPasswordEditField_TextChange);
  On(this, "SMTPServerUseSSLCheckBox", &ui::CheckBox::Action, &W::SMTPServerUseSSLCheckBox_Action);
  On(this, "SMTPEmailAddressEditField", &ui::EditField::TextChange, &W::SMTPEmailAddressEditField_TextChange);
  On(this, "ReportingEditAbuseBevelButton", &ui::BevelButton::Action, &W::ReportingEditAbuseBevelButton_Action);
  On(this, "RemoveDeletedAbuseReportsBevelButton", &ui::BevelButton::Action,
     &W::RemoveDeletedAbuseReportsBevelButton_Action);
  On(this, "SMTPAbuseMessageEditField", &ui::TextArea::TextChange, &W::SMTPAbuseMessageEditField_TextChange);
  On(this, "ReportSelectedButton", &ui::BevelButton::Action, &W::ReportSelectedButton_Action);
  On(this, "StopReportingBevelButton", &ui::BevelButton::Action, &W::StopReportingBevelButton_Action);
  On(this, "HTTPPortEditField", &ui::EditField::KeyDown, &W::HTTPPortEditField_KeyDown);
  On(this, "PromptBeforeExitBevelButton", &ui::BevelButton::Action, &W::PromptBeforeExitBevelButton_Action);
  On(this, "TrainTestBevelButton", &ui::BevelButton::Action, &W::TrainTestBevelButton_Action);
  On(this, "TrainDeleteBevelButton", &ui::BevelButton::Action, &W::TrainDeleteBevelButton_Action);
  On(this, "RemoveDeletedTrainingMessagesBevelButton", &ui::BevelButton::Action,
     &W::RemoveDeletedTrainingMessagesBevelButton_Action);
  On(this, "RatingThresholdEditField", &ui::EditField::TextChange, &W::RatingThresholdEditField_TextChange);
  On(this, "RatingThresholdUpDownArrows", &ui::UpDownArrows::Up, &W::RatingThresholdUpDownArrows_Up);
  On(this, "RatingThresholdUpDownArrows", &ui::UpDownArrows::Down, &W::RatingThresholdUpDownArrows_Down);
  On(this, "EmailContainingImagesMustBeFriendBevelButton", &ui::BevelButton::Action,
     &W::EmailContainingImagesMustBeFriendBevelButton_Action);
  On(this, "MoveTrainedAsBadToReportingBevelButton", &ui::BevelButton::Action,
     &W::MoveTrainedAsBadToReportingBevelButton_Action);
  On(this, "AddTrainedAsGoodToFriends", &ui::BevelButton::Action, &W::AddTrainedAsGoodToFriends_Action);
  On(this, "ForwardEmailBevelButton", &ui::BevelButton::Action, &W::ForwardEmailBevelButton_Action);
  On(this, "ForwardPort", &ui::EditField::TextChange, &W::ForwardPort_TextChange);
  On(this, "ForwardEmailAddressEditField", &ui::EditField::TextChange, &W::ForwardEmailAddressEditField_TextChange);
  On(this, "RemoveDeletedForwardedBevelButton", &ui::BevelButton::Action,
     &W::RemoveDeletedForwardedBevelButton_Action);
  On(this, "ForwardsListBox", &ui::ListBox::CellBackgroundPaint, &W::ForwardsListBox_CellBackgroundPaint);
  On(this, "ForwardsListBox", &ui::ListBox::Change, &W::ForwardsListBox_Change);
  On(this, "ForwardToEditField", &ui::EditField::KeyDown, &W::ForwardToEditField_KeyDown);
  On(this, "AddForwardButton", &ui::BevelButton::Action, &W::AddForwardButton_Action);
  On(this, "DeleteForwardButton", &ui::BevelButton::Action, &W::DeleteForwardButton_Action);
  On(this, "CompressBriskoDatabaseBevelButton", &ui::BevelButton::Action,
     &W::CompressBriskoDatabaseBevelButton_Action);
  On(this, "EnforceURLCountryBlockingBevelButton", &ui::BevelButton::Action,
     &W::EnforceURLCountryBlockingBevelButton_Action);
  On(this, "ObfuscatedWordAsSpamBevelButton", &ui::BevelButton::Action, &W::ObfuscatedWordAsSpamBevelButton_Action);
  On(this, "MarkMassMailerAsSpamBevelButton", &ui::BevelButton::Action, &W::MarkMassMailerAsSpamBevelButton_Action);
  On(this, "MessageSizeThresholdEditField", &ui::EditField::TextChange,
     &W::MessageSizeThresholdEditField_TextChange);
  SmartSplitter1()->events.Open = [this] { SmartSplitter1_Open(); };
  SmartSplitter2()->events.Open = [this] { SmartSplitter2_Open(); };
  HTTPPortEditField()->setValidator(new PortValidator(HTTPPortEditField()));
  HTTPPortEditField()->RefusalText(kHTTPPortTakes);
  ForwardEmailAddressEditField()->setValidator(new ForwardAddressValidator(ForwardEmailAddressEditField()));
  ForwardEmailAddressEditField()->RefusalText(kForwardAddressTakes);
  On(this, "CanvasControlPanel", &ui::Canvas::MouseDown, &W::CanvasControlPanel_MouseDown);
  On(this, "CanvasAccounts", &ui::Canvas::MouseDown, &W::CanvasAccounts_MouseDown);
  On(this, "CanvasWhitelist", &ui::Canvas::MouseDown, &W::CanvasWhitelist_MouseDown);
  On(this, "CanvasBlacklist", &ui::Canvas::MouseDown, &W::CanvasBlacklist_MouseDown);
  On(this, "CanvasIgnore", &ui::Canvas::MouseDown, &W::CanvasIgnore_MouseDown);
  On(this, "CanvasCountryFilter", &ui::Canvas::MouseDown, &W::CanvasCountryFilter_MouseDown);
  On(this, "CanvasCorvian", &ui::Canvas::MouseDown, &W::CanvasCorvian_MouseDown);
  On(this, "CanvasReportAbuse", &ui::Canvas::MouseDown, &W::CanvasReportAbuse_MouseDown);
}
