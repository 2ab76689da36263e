// The settings window's handlers, bound to the controls that its layout made.
#include <string>
#include <string_view>
#include <utility>

#include "ui/settings/PreferencesWindow.h"
#include "ui/splitter/SmartSplitter.h"

namespace {

using W = PreferencesWindow;

// Binds an event of the control of that name to a handler of the window.
template <typename C, typename HookType, typename Method>
void On(PreferencesWindow* w, const char* name, HookType C::*hook, Method method) {
  // The lambda keeps the window pointer and the method by value, so the window has to outlive the
  // binding. Arguments are forwarded with their reference kind intact, which lets a CompareRows
  // handler write its int& result into the caller's variable. The method's return value is passed
  // back too, so bool handlers can answer their event.
  w->Bind(name, hook, [w, method](auto&&... args) { return (w->*method)(std::forward<decltype(args)>(args)...); });
}

}  // namespace

// Run this after the layout has made the controls, since they are looked up by name. The names are
// plain strings: a control renamed in the layout must be renamed here as well, and the compiler
// will not notice a mismatch. It does check that a handler's parameters fit the event.
void PreferencesWindow::BindHandlers() {
  On(this, "GoodwordlistListBox", &ui::ListBox::CellBackgroundPaint, &W::GoodwordlistListBox_CellBackgroundPaint);
  On(this, "GoodwordlistListBox", &ui::ListBox::Change, &W::GoodwordlistListBox_Change);
  // This event hands its handler two rows, a column and a result by reference, and the bool comes
  // back separately, so both must survive the forwarding in On.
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
  On(this, "TrainTestBevelButton", &ui::BevelButton::Action, &W::TrainTestBevelButton_Action);
  On(this, "TrainDeleteBevelButton", &ui::BevelButton::Action, &W::TrainDeleteBevelButton_Action);
  On(this, "RemoveDeletedTrainingMessagesBevelButton", &ui::BevelButton::Action,
     &W::RemoveDeletedTrainingMessagesBevelButton_Action);
  On(this, "RatingThresholdEditField", &ui::EditField::TextChange, &W::RatingThresholdEditField_TextChange);
  // Up and Down are separate events of one control, so the arrows need two bindings.
  On(this, "RatingThresholdUpDownArrows", &ui::UpDownArrows::Up, &W::RatingThresholdUpDownArrows_Up);
  On(this, "RatingThresholdUpDownArrows", &ui::UpDownArrows::Down, &W::RatingThresholdUpDownArrows_Down);
  // The splitter's hook sits in its events member and is set directly, not by name through On. The
  // accessor's result is used unchecked, so SmartSplitter1 must exist by now; CreateControls2
  // makes it.
  SmartSplitter1()->events.Open = [this] { SmartSplitter1_Open(); };
  On(this, "CanvasControlPanel", &ui::Canvas::MouseDown, &W::CanvasControlPanel_MouseDown);
  On(this, "CanvasAccounts", &ui::Canvas::MouseDown, &W::CanvasAccounts_MouseDown);
  On(this, "CanvasWhitelist", &ui::Canvas::MouseDown, &W::CanvasWhitelist_MouseDown);
  On(this, "CanvasBlacklist", &ui::Canvas::MouseDown, &W::CanvasBlacklist_MouseDown);
  On(this, "CanvasIgnore", &ui::Canvas::MouseDown, &W::CanvasIgnore_MouseDown);
  On(this, "CanvasCountryFilter", &ui::Canvas::MouseDown, &W::CanvasCountryFilter_MouseDown);
  On(this, "CanvasCorvian", &ui::Canvas::MouseDown, &W::CanvasCorvian_MouseDown);
  On(this, "CanvasReportAbuse", &ui::Canvas::MouseDown, &W::CanvasReportAbuse_MouseDown);
}
