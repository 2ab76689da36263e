#pragma once
// Windows the core's services show while their own windows are not built yet.

namespace ui {
// Installs the error, settings and About windows into the core's services.
void InstallStandInWindows();
}  // namespace ui
