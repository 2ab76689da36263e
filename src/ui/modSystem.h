#pragma once
// Window services of the system.
class QWidget;

namespace modSystem {
// Whole-window opacity from 0.0 to 1.0; other values and a null window are ignored.
void SetTransparency(QWidget* window, double alpha);
}  // namespace modSystem
