#pragma once
// "Simple Text Display": shows a text (a test rating's verdict) in a large area with Ok.
// Modal.
#include <string>

#include "ui/windows/Window.h"

class TextProperty : public ui::Window {
 public:
  TextProperty();

  // The open window, or a new one.
  static TextProperty* TextPropertyInstance();
  void SetText(const std::string& text);

  void OkPushButton_Action();
};
