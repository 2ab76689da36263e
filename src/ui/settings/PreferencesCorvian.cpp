// The Corvian filter pane: word lists, training messages, threshold, Paste Good and Paste Bad.
// (Empty bodies are stand-ins until the pane is written.)
#include "ui/settings/PreferencesWindow.h"
#include "ui/settings/TextProperty.h"
#include "ui/splitter/SmartSplitter.h"
#include "ui/windows/Runner.h"

bool PreferencesWindow::GoodwordlistListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::GoodwordlistListBox_Change() {}
bool PreferencesWindow::GoodwordlistListBox_CompareRows(int, int, int, int&) {
  return false;
}
bool PreferencesWindow::GoodwordlistListBox_KeyDown(const std::string&) {
  return false;
}
bool PreferencesWindow::BadwordlistListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
void PreferencesWindow::BadwordlistListBox_Change() {}
bool PreferencesWindow::BadwordlistListBox_CompareRows(int, int, int, int&) {
  return false;
}
bool PreferencesWindow::BadwordlistListBox_KeyDown(const std::string&) {
  return false;
}
bool PreferencesWindow::TrainingListBox_CellBackgroundPaint(ui::Graphics&, int, int) {
  return false;
}
bool PreferencesWindow::TrainingListBox_CellTextPaint(ui::Graphics&, int, int, int, int) {
  return false;
}
void PreferencesWindow::TrainingListBox_Change() {}
bool PreferencesWindow::TrainingListBox_CompareRows(int, int, int, int&) {
  return false;
}
bool PreferencesWindow::TrainingListBox_KeyDown(const std::string&) {
  return false;
}
void PreferencesWindow::GoodwordsAddButton_Action() {}
void PreferencesWindow::GoodwordsDeleteButton_Action() {}
void PreferencesWindow::GoodwordsEditButton_Action() {}
void PreferencesWindow::BadwordsAddButton_Action() {}
void PreferencesWindow::BadwordsDeleteButton_Action() {}
void PreferencesWindow::BadwordsEditButton_Action() {}
void PreferencesWindow::TrainGoodBevelButton_Action() {}
void PreferencesWindow::TrainBadBevelButton_Action() {}
void PreferencesWindow::TrainTestBevelButton_Action() {
  // The panes are saved before the rating is taken, and the text is set before the modal run
  // starts, so the window opens with the result of this test and not with text from an earlier
  // use.
  SaveAllPaneData();
  const std::string verdict = TestRate();
  // The window comes from TextProperty's own instance function and is not deleted here, so
  // ownership stays with that class.
  TextProperty* window = TextProperty::TextPropertyInstance();
  window->SetText(verdict);
  ui::CurrentRunner().RunModal(*window);
}
void PreferencesWindow::TrainDeleteBevelButton_Action() {}
void PreferencesWindow::RemoveDeletedTrainingMessagesBevelButton_Action() {}
// Runs from the splitter's Open hook, which BindHandlers sets.
void PreferencesWindow::SmartSplitter1_Open() {
  if (SmartSplitter* bar = SmartSplitter1()) {
    // The bar works on the two controls it lies between: the list ends at 207, the bar covers 209
    // to 217 and the preview starts at 219. Both are made in CreateControls2 ahead of the bar.
    bar->attach(TrainingListBox());
    bar->attach(TrainingPreviewEditField());
  }
}
void PreferencesWindow::RatingThresholdEditField_TextChange() {}
void PreferencesWindow::RatingThresholdUpDownArrows_Up() {}
void PreferencesWindow::RatingThresholdUpDownArrows_Down() {}
bool PreferencesWindow::_PasteGoodItem_Action() {
  return true;
}
bool PreferencesWindow::_PasteBadItem_Action() {
  return true;
}
void PreferencesWindow::LoadCorvian() {}
void PreferencesWindow::SaveCorvian() {
  // The flag makes repeated saves cheap: it is cleared below, so a second call without a change in
  // between returns at once.
  if (!m_bCorvianDirty) return;
  m_bCorvianDirty = false;
}
void PreferencesWindow::LoadCorvianGoodWords() {}
void PreferencesWindow::LoadCorvianBadWords() {}
void PreferencesWindow::HighlightGoodword(const std::string&) {}
void PreferencesWindow::HighLightBadword(const std::string&) {}
void PreferencesWindow::LoadTrainingMessages() {}
void PreferencesWindow::DisplayTrainingMessage(int32_t) {}
std::string PreferencesWindow::TestRate() {
  return "";
}
