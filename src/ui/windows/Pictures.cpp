/*
 * Loads each image under a mutex and hands out shared pointers from one map, which
 * ClearPictureCache empties.
 */
#include "ui/windows/Pictures.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/Folders.h"

namespace ui {
namespace {

std::mutex& CacheMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, Picture>& Cache() {
  static std::map<std::string, Picture> cache;
  return cache;
}

}  // namespace

Picture LoadPicture(const std::string& fileName) {
  // A name holding '/' is refused before the cache is touched, so it leaves no entry.
  if (fileName.empty() || fileName.find('/') != std::string::npos) return nullptr;
  std::lock_guard<std::mutex> lock(CacheMutex());
  auto& cache = Cache();
  if (auto found = cache.find(fileName); found != cache.end()) return found->second;
  const std::filesystem::path file = platform::ApplicationFolder() / "images" / fileName;
  QPixmap pixmap;
  Picture picture;
  if (pixmap.load(QString::fromStdString(file.string()))) picture = std::make_shared<const QPixmap>(pixmap);
  // A missing file is remembered too: it stays missing for this run.
  cache.emplace(fileName, picture);
  return picture;
}

// Pictures still held elsewhere survive this, but a later load makes a new object whose pointer
// differs from theirs.
void ClearPictureCache() {
  std::lock_guard<std::mutex> lock(CacheMutex());
  Cache().clear();
}

}  // namespace ui
