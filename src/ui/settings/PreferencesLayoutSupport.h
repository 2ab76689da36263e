#pragma once
// What the settings window's layout tables share: names, looks and the binding of events to
// the window's handlers.
#include <utility>

#include "ui/settings/PreferencesWindow.h"
#include "ui/windows/Layout.h"
#include "ui/windows/Pictures.h"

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

// Binds an event of the control of that name to a handler of the window.
template <typename C, typename HookType, typename Method>
void On(PreferencesWindow* w, const char* name, HookType C::*hook, Method method) {
  w->Bind(name, hook, [w, method](auto&&... args) { return (w->*method)(std::forward<decltype(args)>(args)...); });
}

// A picture with a second picture drawn into its transparency mask (black opaque, white
// clear), loaded once.
ui::Picture MaskedPicture(const std::string& file, const std::string& maskFile);

}  // namespace prefs_layout
