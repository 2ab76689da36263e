#pragma once
// The regular-expression test window: edits a list pane's one-line expression field in place
// (every change is copied into it at once) and tries the expression on a sample text, listing
// the match and each of its groups. Not modal; one at a time.
#include <string>

#include "ui/windows/Controls.h"
#include "ui/windows/Window.h"

class RegExTestWindow : public ui::Window {
 public:
  RegExTestWindow();

  // The open test window, or a new one (shown on creation).
  static RegExTestWindow* RegExTestWindowInstance();
  // Binds the expression field of another window, replacing the one bound before; copies
  // nothing yet.
  void eFld(ui::EditField* field);
  // The bound field, or null when none is bound or its window has closed.
  ui::EditField* BoundField() const;

  void RegExExpressionEditField_TextChange();
  void RegExTestThisButton_Action();
  void RegExQuitButton_Action();
  void Event_Activate() override;

 private:
  ui::Guarded<ui::EditField> m_efTestedString;
};
