#pragma once
// What the settings window's layout tables share: names and looks, and the builders that
// Build (PreferencesLayout.cpp) runs in order.
#include "ui/settings/PreferencesLayout.h"
#include "ui/windows/Layout.h"
#include "ui/windows/Pictures.h"
#include "ui/windows/Controls.h"
#include "ui/windows/Window.h"

namespace prefs_layout {

using ui::Align;
using ui::ControlKind;
using ui::FontName;
using ui::Locks;

inline constexpr const char* kPanel = "ppPreference";
inline constexpr const char* kOff = "ballred_nomask_graybkgnd.png";
inline constexpr const char* kOn = "ballgreen_nomask_graybkgnd.png";
inline constexpr Locks kAllLocks{true, true, true, true};
inline constexpr Locks kRightBottom{false, false, true, true};
inline constexpr Locks kLeftRightBottom{true, false, true, true};
inline constexpr Locks kLeftBottom{true, false, false, true};
inline constexpr Locks kLeftTop{true, true, false, false};
inline constexpr Locks kLeftTopRight{true, true, true, false};
// The list panes' small icon buttons.
inline constexpr ui::FontDecl kIconFont{.name = FontName::System, .size = 12};

// A switch of the General pane, created off, its caption from its row (GeneralSwitches).
ui::ControlDecl Switch(const char* name, const char* parent, int left, int top, int width, int tab = -1);

// A picture with a second picture drawn into its transparency mask (black opaque, white
// clear), loaded once.
ui::Picture MaskedPicture(const std::string& file, const std::string& maskFile);

// The window's own properties, then the control builders in the order they run.
void Frame(ui::Window& w);
void CreateControls0(ui::Window& w);
void CreateControls1(ui::Window& w);
void CreateControls2(ui::Window& w);
void CreateControls3(ui::Window& w);
void CreateControls4(ui::Window& w);
void CreateControls5(ui::Window& w);
void CreateControls6(ui::Window& w);

}  // namespace prefs_layout
