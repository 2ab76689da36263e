/*
 * Keeps an expression field in another window in step with this window's own field, and tries the
 * expression on a sample text. A caller binds the field first; each activation then pulls its text
 * in, and each change typed here pushes the text back. The test compiles the bound field's text,
 * not this window's copy. The handlers that use the bound field fetch it through one accessor and
 * check it, since its window may go away while this one stays open.
 */
#include "ui/settings/RegExTestWindow.h"

#include <exception>
#include <stdexcept>

#include "core/modAssert.h"
#include "core/modLog.h"
#include "platform/Regex.h"
#include "ui/windows/Desktop.h"
#include "ui/windows/ListBox.h"

namespace {

using ui::Align;
using ui::ControlKind;
using ui::FontName;

// Shared by the expression field and its label, so both show the same help; the sample text below
// is shared in the same way.
constexpr const char* kExpressionHelp =
    "This is the Regular Expression that you will be testing.  This can be as simple as a word, for example cialis.";
constexpr const char* kSampleHelp =
    "This is the test search string.  e.g. if you were testing the Regular Expression cialis, your test string might "
    "be, here is you cialis offer...";

const ui::WindowDecl kLayout{.title = "Regular Expression Test", .width = 341, .height = 248, .resizable = false,
                             .frame = ui::FrameKind::Drawer, .closeBox = true, .minimiseBox = true,
                             .maximiseBox = false};

// The names are the keys that Bind and FindAs use, so a rename has to be made there too: the
// handlers skip a control that FindAs does not find, without a message. Positions are fitted by
// hand to the height of 248: the result list ends at 160 + 54 = 214, and the Done button runs from
// 226 to 226 + 22 = 248, the bottom edge.
const ui::ControlDecl kControls[] = {
    {.kind = ControlKind::EditField, .name = "RegExExpressionEditField", .left = 20, .top = 35, .width = 301,
     .height = 20, .tabIndex = 0, .helpTag = kExpressionHelp, .align = Align::Left, .textColour = 0x000000},
    {.kind = ControlKind::StaticText, .name = "StaticText1", .left = 20, .top = 14, .width = 196, .height = 20,
     .tabIndex = 1, .text = "Regular Expression", .helpTag = kExpressionHelp, .align = Align::Left,
     .textColour = 0x000000},
    {.kind = ControlKind::BevelButton, .name = "RegExTestThisButton", .left = 134, .top = 127, .width = 60,
     .height = 22, .tabIndex = 2, .text = "Test", .helpTag = "Test your expression.", .align = Align::Center,
     .textColour = 0x000000},
    {.kind = ControlKind::EditField, .name = "RegExTestStringEditField", .left = 20, .top = 90, .width = 301,
     .height = 20, .tabIndex = 3, .helpTag = kSampleHelp, .align = Align::Left, .textColour = 0x000000},
    {.kind = ControlKind::StaticText, .name = "StaticText2", .left = 20, .top = 69, .width = 196, .height = 20,
     .tabIndex = 4, .text = "Search Test String", .helpTag = kSampleHelp, .align = Align::Left,
     .textColour = 0x000000},
    {.kind = ControlKind::StaticText, .name = "StaticText3", .left = 20, .top = 140, .width = 102, .height = 20,
     .tabIndex = 5, .text = "Result", .helpTag = "Test results.", .align = Align::Left, .textColour = 0x000000},
    {.kind = ControlKind::BevelButton, .name = "RegExQuitButton", .left = 134, .top = 226, .width = 60, .height = 22,
     .tabIndex = 6, .text = "Done", .align = Align::Center, .textColour = 0x000000},
    {.kind = ControlKind::ListBox, .name = "RegExResultListbox", .left = 20, .top = 160, .width = 301, .height = 54,
     .tabIndex = 7, .helpTag = "Test results.", .font = {.name = FontName::System}, .textColour = 0x000000,
     .columnCount = 1, .hasHeading = false},
};

// Serves both as the assertion message and as the text of the exception thrown by the test.
constexpr const char* kNoField = "Error ef is nil.";

}  // namespace

RegExTestWindow::RegExTestWindow() {
  setObjectName("RegExTestWindow");
  ApplyLayout(kLayout);
  CreateControls(kControls);
  // Binding goes by control name, so it follows CreateControls.
  Bind("RegExExpressionEditField", &ui::EditField::TextChange, [this] { RegExExpressionEditField_TextChange(); });
  Bind("RegExTestThisButton", &ui::BevelButton::Action, [this] { RegExTestThisButton_Action(); });
  Bind("RegExQuitButton", &ui::BevelButton::Action, [this] { RegExQuitButton_Action(); });
}

RegExTestWindow* RegExTestWindow::RegExTestWindowInstance() { return ui::Instance<RegExTestWindow>(); }

// The text shown here changes only at the next activation, which reads the newly bound field.
void RegExTestWindow::eFld(ui::EditField* field) { m_efTestedString = field; }

// Callers ask again after anything that runs the event loop, rather than keep the pointer.
ui::EditField* RegExTestWindow::BoundField() const {
  ui::EditField* field = m_efTestedString.data();
  if (field == nullptr) return nullptr;
  // A field whose window is closing counts as gone: it is deleted soon after.
  if (auto* owner = dynamic_cast<ui::Window*>(field->window()); owner != nullptr && owner->Closing()) return nullptr;
  return field;
}

// Reading on every activation picks up an edit made in the other window in the meantime.
void RegExTestWindow::Event_Activate() {
  ui::EditField* field = BoundField();
  modAssert::Assert(field != nullptr, kNoField);
  // The assertion only reports; this check is what keeps the null pointer from being used.
  if (field == nullptr) return;
  if (auto* expression = FindAs<ui::EditField>("RegExExpressionEditField")) expression->Text(field->Text());
}

// The text is copied as it stands, even when half typed: "(ab" reaches the bound field although it
// does not compile. Only the test checks the syntax.
void RegExTestWindow::RegExExpressionEditField_TextChange() {
  ui::EditField* field = BoundField();
  modAssert::Assert(field != nullptr, kNoField);
  if (field == nullptr) return;
  if (auto* expression = FindAs<ui::EditField>("RegExExpressionEditField")) field->Text(expression->Text());
}

void RegExTestWindow::RegExTestThisButton_Action() {
  try {
    ui::EditField* field = BoundField();
    modAssert::Assert(field != nullptr, kNoField);
    auto* results = FindAs<ui::ListBox>("RegExResultListbox");
    if (results == nullptr) return;
    // Old rows go before anything can fail, so a failed test leaves an empty list and not the
    // result of an earlier one.
    results->DeleteAllRows();
    ui::DoEvents();
    // The event loop may have closed the bound field's window meanwhile.
    field = BoundField();
    if (field == nullptr) throw std::runtime_error(kNoField);
    platform::Regex expression;
    // An expression that does not compile ends in the catch below, so the list stays empty, which
    // tells it apart from "no match!".
    if (!expression.Compile(field->Text())) throw std::runtime_error(expression.CompileError());
    auto* sample = FindAs<ui::EditField>("RegExTestStringEditField");
    // An empty sample is still searched: an expression such as a* matches it.
    const auto match = expression.Search(sample ? sample->Text() : std::string());
    if (match) {
      results->AddRow("match! ");
      // One row per subexpression follows the heading row, so a count of 2 gives 3 rows.
      for (size_t i = 0; i < match->SubExpressionCount(); ++i) results->AddRow(match->SubExpressionString(i));
    } else {
      results->AddRow("no match!");
    }
  } catch (const std::exception&) {
    modLog::Log("Exception, RegExTestThisButton()");
  }
}

// Nothing is saved here, as each change was already copied into the bound field.
void RegExTestWindow::RegExQuitButton_Action() { Close(); }
