/*
 * Wraps QApplication's static calls for the wait cursor, waiting events and the clipboard's text.
 * Override cursors form a stack in Qt, so WaitCursor pushes in its constructor and pops exactly
 * that push in its destructor.
 */
#include "ui/windows/Desktop.h"

#include <QApplication>
#include <QClipboard>
#include <QCursor>

namespace ui {

WaitCursor::WaitCursor() { QApplication::setOverrideCursor(QCursor(Qt::WaitCursor)); }
WaitCursor::~WaitCursor() { QApplication::restoreOverrideCursor(); }

void DoEvents() { QApplication::processEvents(); }

std::string ClipboardText() {
  const QClipboard* clipboard = QApplication::clipboard();
  return clipboard ? clipboard->text().toStdString() : std::string();
}

void SetClipboardText(const std::string& text) {
  if (QClipboard* clipboard = QApplication::clipboard()) clipboard->setText(QString::fromStdString(text));
}

}  // namespace ui
