#pragma once
// "Extended Text Property": edits the text of a multi-line text area of another window in a
// larger area and writes it back on Ok; Cancel leaves the area as it was. Modal.
#include "ui/windows/Controls.h"
#include "ui/windows/Window.h"

class SetExtendedTextProperty : public ui::Window {
 public:
  SetExtendedTextProperty();

  // The open window, or a new one.
  static SetExtendedTextProperty* SetExtendedTextPropertyInstance();
  // Binds the text area to edit, replacing the one bound before; its text is copied in when
  // the window next becomes active.
  void SetEditField(ui::TextArea* area);
  // The bound area, or null when none is bound or its window has closed.
  ui::TextArea* BoundArea() const;

  void OkPushButton_Action();
  void CancelPushButton_Action();
  // Copies the bound area's text in once per binding, so that coming back to the window
  // keeps what was typed and not yet confirmed.
  void Event_Activate() override;

 private:
  ui::Guarded<ui::TextArea> m_efProperty;
  bool m_bCopied = false;
};
