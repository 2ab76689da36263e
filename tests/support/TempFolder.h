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
    if (::mkdtemp(tmpl.data()) != nullptr) m_path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& Path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};
