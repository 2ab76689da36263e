// The two text windows: Extended Text Property and Simple Text Display.
#include "core/modAssert.h"
#include "ui/settings/SetExtendedTextProperty.h"
#include "ui/settings/TextProperty.h"

namespace {

using ui::Align;
using ui::ControlKind;

// Shared by the activation and the Ok of the extended window, which both assert that there is a
// text area to work on.
constexpr const char* kNoArea = "Error ef is nil.";

const ui::WindowDecl kExtendedLayout{.title = "Extended Text Property", .width = 442, .height = 244,
                                     .resizable = false, .frame = ui::FrameKind::Document, .closeBox = false,
                                     .minimiseBox = true, .maximiseBox = false};

// The names are the keys by which the code below finds and binds these controls, so a rename here
// must be made there too.
const ui::ControlDecl kExtendedControls[] = {
    {.kind = ControlKind::TextArea, .name = "ExtendedTextEditField", .left = 23, .top = 14, .width = 399,
     .height = 185, .tabIndex = 0, .align = Align::Left},
    {.kind = ControlKind::PushButton, .name = "OkPushButton", .left = 238, .top = 211, .width = 80, .height = 20,
     .tabIndex = 1, .text = "Ok"},
    {.kind = ControlKind::PushButton, .name = "CancelPushButton", .left = 342, .top = 212, .width = 80,
     .height = 20, .tabIndex = 2, .text = "Cancel"},
};

const ui::WindowDecl kSimpleLayout{.title = "Simple Text Display", .width = 600, .height = 400, .resizable = false,
                                   .frame = ui::FrameKind::Document, .closeBox = true, .minimiseBox = true,
                                   .maximiseBox = false};

const ui::ControlDecl kSimpleControls[] = {
    {.kind = ControlKind::TextArea, .name = "SimpleTextEditField", .left = 20, .top = 14, .width = 560,
     .height = 334, .tabIndex = 0, .align = Align::Left},
    {.kind = ControlKind::PushButton, .name = "OkPushButton", .left = 500, .top = 360, .width = 80, .height = 20,
     .tabIndex = 1, .text = "Ok"},
};

// Tab leaves the text areas instead of typing a tab.
void TabLeaves(ui::Window& window, const char* name) {
  // A name that matches no text area is passed over without a message.
  if (auto* area = window.FindAs<ui::TextArea>(name)) area->setTabChangesFocus(true);
}

void MakeDefault(ui::Window& window, const char* name, bool value) {
  if (auto* button = window.FindAs<ui::PushButton>(name)) {
    button->setDefault(value);
    // In Qt an auto-default button takes over as the default while it has the focus; with that
    // off, the choice made here stands.
    button->setAutoDefault(false);
  }
}

}  // namespace

// --- Extended Text Property ---------------------------------------------------------------

SetExtendedTextProperty::SetExtendedTextProperty() {
  setObjectName("SetExtendedTextProperty");
  ApplyLayout(kExtendedLayout);
  CreateControls(kExtendedControls);
  TabLeaves(*this, "ExtendedTextEditField");
  MakeDefault(*this, "OkPushButton", false);
  // Cancel is the default here and Ok is not, so the default button discards the edit rather than
  // writing it back.
  MakeDefault(*this, "CancelPushButton", true);
  Bind("OkPushButton", &ui::PushButton::Action, [this] { OkPushButton_Action(); });
  Bind("CancelPushButton", &ui::PushButton::Action, [this] { CancelPushButton_Action(); });
}

SetExtendedTextProperty* SetExtendedTextProperty::SetExtendedTextPropertyInstance() {
  return ui::Instance<SetExtendedTextProperty>();
}

// Clearing the flag makes the next activation copy the new area's text. An area has to be set
// before the window is activated, since Event_Activate asserts that there is one.
void SetExtendedTextProperty::SetEditField(ui::TextArea* area) {
  m_efProperty = area;
  m_bCopied = false;
}

// Gives null both when no area is set and when the area's window is already closing, so the
// callers treat the two alike and neither read nor write a field that is on its way out.
ui::TextArea* SetExtendedTextProperty::BoundArea() const {
  ui::TextArea* area = m_efProperty.data();
  if (area == nullptr) return nullptr;
  if (auto* owner = dynamic_cast<ui::Window*>(area->window()); owner != nullptr && owner->Closing()) return nullptr;
  return area;
}

void SetExtendedTextProperty::Event_Activate() {
  ui::TextArea* area = BoundArea();
  modAssert::Assert(area != nullptr, kNoArea);
  // Only the first activation after SetEditField copies. A later one, such as coming back from
  // another window, would replace what the user has typed with the area's text.
  if (area == nullptr || m_bCopied) return;
  m_bCopied = true;
  if (auto* text = FindAs<ui::TextArea>("ExtendedTextEditField")) text->Text(area->Text());
}

void SetExtendedTextProperty::OkPushButton_Action() {
  ui::TextArea* area = BoundArea();
  modAssert::Assert(area != nullptr, kNoArea);
  auto* text = FindAs<ui::TextArea>("ExtendedTextEditField");
  // Before the area's text was taken in there is nothing to write back but an empty field.
  if (area != nullptr && text != nullptr && m_bCopied) area->Text(text->Text());
  // The window closes even when nothing could be written back.
  Close();
}

void SetExtendedTextProperty::CancelPushButton_Action() { Close(); }

// --- Simple Text Display ------------------------------------------------------------------

TextProperty::TextProperty() {
  setObjectName("TextProperty");
  ApplyLayout(kSimpleLayout);
  CreateControls(kSimpleControls);
  TabLeaves(*this, "SimpleTextEditField");
  // Ok is the only button and does no more than close, so it can be the default.
  MakeDefault(*this, "OkPushButton", true);
  Bind("OkPushButton", &ui::PushButton::Action, [this] { OkPushButton_Action(); });
}

TextProperty* TextProperty::TextPropertyInstance() { return ui::Instance<TextProperty>(); }

void TextProperty::SetText(const std::string& text) {
  if (auto* area = FindAs<ui::TextArea>("SimpleTextEditField")) area->Text(text);
}

void TextProperty::OkPushButton_Action() { Close(); }
