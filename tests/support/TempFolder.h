#pragma once
// A new folder of its own under the system's temporary folder, removed with all it holds
// when the object ends.
#include <stdlib.h>

#include <filesystem>
#include <string>

class TempFolder {
 public:
  // `prefix` names the folder (a random end follows).
  explicit TempFolder(const std::string& prefix = "brisko-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};
