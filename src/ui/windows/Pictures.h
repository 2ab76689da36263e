#pragma once
// The one picture cache: images are loaded by file name from the "images" folder beside the
// application once, and every control that shows the same file holds the same object, so
// that comparing two pictures is comparing pointers.
#include <QPixmap>
#include <memory>
#include <string>

namespace ui {

using Picture = std::shared_ptr<const QPixmap>;

// The picture of that file, or null when it is missing or unreadable.
Picture LoadPicture(const std::string& fileName);
// Forgets every picture (tests that change the application folder).
void ClearPictureCache();

}  // namespace ui
