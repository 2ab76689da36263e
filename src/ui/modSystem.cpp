/*
 * Passes the opacity to Qt, dropping values outside the range instead of clamping them.
 */
#include "ui/modSystem.h"

#include <QWidget>

namespace modSystem {
void SetTransparency(QWidget* window, double alpha) {
  if (alpha < 0.0 || alpha > 1.0) return;
  if (window == nullptr) return;
  window->setWindowOpacity(alpha);
}
}  // namespace modSystem
