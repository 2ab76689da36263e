#pragma once
// Installs the windows the core's services show (error, About, settings) into the core.

namespace ui {
void InstallWindowServices();
}  // namespace ui
