#pragma once
// Layouts as data: a window's own properties and one declaration per control, replayed in
// order by the window's _CreateControls routines (Window::CreateControls).
#include <cstdint>
#include <string>
#include <vector>

#include "ui/windows/Control.h"

namespace ui {

// Colours as 0xRRGGBB; kNoColour leaves the platform's.
constexpr int64_t kNoColour = -1;

enum class FrameKind { Document, Floating, Modal, Drawer };
enum class Align { Default, Left, Center, Right };
enum class FontName { SmallSystem, System };

struct FontDecl {
  FontName name = FontName::SmallSystem;
  int size = 0;  // points; 0 is the font's own size
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

struct WindowDecl {
  std::string title;
  int width = 0;
  int height = 0;
  bool resizable = false;
  int minWidth = 64;
  int minHeight = 32;
  int maxWidth = 32000;
  int maxHeight = 32000;
  FrameKind frame = FrameKind::Document;
  int64_t background = kNoColour;
  bool closeBox = true;
  bool minimiseBox = false;
  bool maximiseBox = false;
  bool menuBar = false;  // the application's MainMenuBar
  bool visible = true;   // shown when opened
};

// One control. Fields left at their defaults take the layer's defaults: enabled, visible,
// small system font, one-line bordered edit fields, right-aligned one-line labels, single
// selection list boxes with headings, push bevel buttons that take no focus.
struct ControlDecl {
  ControlKind kind = ControlKind::Canvas;
  std::string name;
  std::string parent;  // layout name of the containing control; empty: the window
  int panel = 0;       // page of the containing page panel, 1-based; 0: none
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  int tabIndex = -1;
  std::string text;      // caption, label text or initial text
  std::string helpTag;
  std::string picture;   // icon of a bevel button, backdrop of a canvas (file in images/)
  FontDecl font{};
  Align align = Align::Default;
  int64_t textColour = kNoColour;
  int64_t background = kNoColour;
  Locks locks{};
  bool visible = true;
  bool enabled = true;
  // Edit fields and text areas.
  bool border = true;
  bool readOnly = false;
  bool password = false;
  std::string mask;  // '#' per digit that may be typed; limits typing only
  int maxLength = 0;  // 0: no limit
  bool multiLine = false;
  bool scrollBarVertical = true;
  bool scrollBarHorizontal = false;
  // Lists (list box columns, pop-up menu items).
  std::vector<std::string> items;     // pop-up items
  int columnCount = 1;
  std::vector<std::string> headings;  // one per column
  std::string columnWidths;           // "0,*,40": pixels, '*' shares the rest
  bool hasHeading = true;
  bool multipleSelection = false;
  bool resizableColumns = false;  // the user may drag the column edges
  int rowHeight = 0;  // 0: the view's own
  // Progress bar, up-down arrows, page panel, check box.
  int maximum = 100;
  int value = 0;
  int panelCount = 0;
  bool checked = false;
  // Bevel buttons: an icon beside or without a caption; a switch keeps its state.
  bool iconOnly = false;
  bool focusable = false;
};

}  // namespace ui
