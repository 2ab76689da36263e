// The README's code map, checked on the source tree: every include of ours under src/ points
// down the map, only src/ui/ uses Qt Widgets, and only src/platform/ the system's and other
// libraries' headers. One -I src serves every library, so an include against the layers
// builds; this is what refuses it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// A folder of src/ (its own files, not its subfolders'), the folders of ours it may include
// besides itself, and whether it may use Qt Widgets. "" is src/ itself (main.cpp).
struct Layer {
  std::set<std::string> uses;
  bool everything = false;
  bool widgets = false;
};

const std::map<std::string, Layer>& CodeMap() {
  static const std::map<std::string, Layer> map = [] {
    std::map<std::string, Layer> m;
    // Down the map, one above the other: platform, core, dns, parsing, classifiers, rating.
    std::set<std::string> below;
    for (const char* folder : {"platform", "core", "dns", "parsing", "classifiers", "rating"}) {
      m[folder].uses = below;
      below.insert(folder);
    }
    // Side by side: neither uses the other.
    m["relay"].uses = below;
    m["reporting"].uses = below;
    m["ui/windows"] = {{"platform", "core"}, false, true};
    m["ui/splitter"] = {{"ui/windows"}, false, true};
    for (const char* folder : {"ui", "ui/settings", "ui/scripting"}) m[folder] = {{}, true, true};
    m[""] = {{}, true, false};
    return m;
  }();
  return map;
}

std::string Shown(const std::string& folder) { return folder.empty() ? "src/" : "src/" + folder + "/"; }

std::string FolderOf(const fs::path& fileUnderSrc) { return fileUnderSrc.parent_path().generic_string(); }

struct Include {
  std::string name;
  bool quoted;
};

// The include directive of a line, if it is one ("#include", "# include", blanks before).
std::optional<Include> IncludeOf(const std::string& line) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line[at] != '#') return std::nullopt;
  at = line.find_first_not_of(" \t", at + 1);
  if (at == std::string::npos || line.compare(at, 7, "include") != 0) return std::nullopt;
  at = line.find_first_not_of(" \t", at + 7);
  if (at == std::string::npos || (line[at] != '"' && line[at] != '<')) return std::nullopt;
  const char close = line[at] == '"' ? '"' : '>';
  const size_t end = line.find(close, at + 1);
  if (end == std::string::npos) return std::nullopt;
  return Include{line.substr(at + 1, end - at - 1), close == '"'};
}

// The C++ and C standard libraries' headers, which every folder may include. Every other
// header of the system or of a library is the platform's (src/platform/), but for Qt's.
bool IsStandardHeader(const std::string& name) {
  static const std::set<std::string> standard = {
      "algorithm", "any", "array", "atomic", "barrier", "bit", "bitset", "cassert", "cctype", "cerrno", "cfenv",
      "cfloat", "charconv", "chrono", "cinttypes", "climits", "clocale", "cmath", "codecvt", "compare", "complex",
      "concepts", "condition_variable", "coroutine", "csetjmp", "csignal", "cstdarg", "cstddef", "cstdint", "cstdio",
      "cstdlib", "cstring", "ctime", "cuchar", "cwchar", "cwctype", "deque", "exception", "execution", "filesystem",
      "format", "forward_list", "fstream", "functional", "future", "initializer_list", "iomanip", "ios", "iosfwd",
      "iostream", "istream", "iterator", "latch", "limits", "list", "locale", "map", "memory", "memory_resource",
      "mutex", "new", "numbers", "numeric", "optional", "ostream", "queue", "random", "ranges", "ratio", "regex",
      "scoped_allocator", "semaphore", "set", "shared_mutex", "source_location", "span", "sstream", "stack",
      "stdexcept", "stop_token", "streambuf", "string", "string_view", "syncstream", "system_error", "thread",
      "tuple", "type_traits", "typeindex", "typeinfo", "unordered_map", "unordered_set", "utility", "valarray",
      "variant", "vector", "version",
      // ISO C's own names of its headers
      "assert.h", "ctype.h", "errno.h", "fenv.h", "float.h", "inttypes.h", "limits.h", "locale.h", "math.h",
      "setjmp.h", "signal.h", "stdarg.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "time.h",
      "uchar.h", "wchar.h", "wctype.h"};
  return standard.count(name) != 0;
}

bool IsQtHeader(const std::string& name) { return !name.empty() && name[0] == 'Q'; }

// The desktop's secret store is a GUI service: the window folders may use its library.
bool IsDesktopHeader(const std::string& name) { return name.rfind("qt6keychain/", 0) == 0; }

bool IsWidgetsHeader(const fs::path& qtWidgets, std::string name) {
  if (name.rfind("QtWidgets/", 0) == 0) return true;
  return !name.empty() && name[0] == 'Q' && fs::is_regular_file(qtWidgets / name);
}

// Everything under `src` against the code map, one line per include or link against it.
std::vector<std::string> CheckLayers(const fs::path& src, const fs::path& qtWidgets) {
  std::vector<std::string> found;
  const auto& map = CodeMap();
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(src);
    const bool cmake = relative.filename() == "CMakeLists.txt";
    const std::string ext = relative.extension().string();
    if (!cmake && ext != ".h" && ext != ".cpp") continue;
    const std::string shown = "src/" + relative.generic_string();
    const std::string folder = FolderOf(relative);
    const auto layer = map.find(folder);
    if (layer == map.end()) {
      found.push_back(shown + ": " + Shown(folder) + " is not in the code map");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      const std::string where = shown + ":" + std::to_string(number) + ": ";
      if (cmake) {
        if (!layer->second.widgets && line.find("Qt6::Widgets") != std::string::npos) {
          found.push_back(where + "links Qt Widgets, which only src/ui/ may");
        }
        continue;
      }
      const auto include = IncludeOf(line);
      if (!include) continue;
      // Ours: beside the file (quoted only), else under src/.
      std::optional<fs::path> target;
      if (include->quoted && fs::is_regular_file(entry.path().parent_path() / include->name)) {
        target = (relative.parent_path() / include->name).lexically_normal();
      } else if (fs::is_regular_file(src / include->name)) {
        target = fs::path(include->name).lexically_normal();
      }
      if (!target) {
        if (!layer->second.widgets && IsWidgetsHeader(qtWidgets, include->name)) {
          found.push_back(where + "includes <" + include->name + ">: only src/ui/ uses Qt Widgets");
        } else if (include->quoted) {
          found.push_back(where + "includes \"" + include->name + "\", which is no file of src/");
        } else if (folder != "platform" && !IsStandardHeader(include->name) && !IsQtHeader(include->name) &&
                   !(layer->second.widgets && IsDesktopHeader(include->name))) {
          found.push_back(where + "includes <" + include->name +
                          ">: only src/platform/ uses the system's and the libraries' own headers");
        }
        continue;
      }
      const std::string used = FolderOf(*target);
      if (used == folder || layer->second.everything || layer->second.uses.count(used) != 0) continue;
      std::string allowed;
      for (const std::string& u : layer->second.uses) allowed += (allowed.empty() ? "" : ", ") + Shown(u);
      found.push_back(where + "includes " + target->generic_string() + ", but " + Shown(folder) +
                      " may use " + (allowed.empty() ? "nothing of ours" : allowed));
    }
  }
  return found;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

const fs::path kQtWidgets = BRISKO_QT_WIDGETS_DIR;

TEST(Layers, EveryIncludeUnderSrcPointsDownTheCodeMap) {
  ASSERT_TRUE(fs::is_regular_file(kQtWidgets / "QWidget")) << kQtWidgets;
  const fs::path src = fs::path(BRISKO_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_regular_file(src / "platform" / "Folders.h")) << src;
  const auto found = CheckLayers(src, kQtWidgets);
  EXPECT_TRUE(found.empty()) << Lines(found);
}

// The check itself, on a small tree: one line put into one file, refused or let through.
TEST(Layers, TheCheckRefusesWhatTheMapForbids) {
  struct Case {
    const char* file;
    const char* line;
    bool refused;
  };
  const Case cases[] = {
      {"platform/Folders.cpp", "#include \"reporting/clsForward.h\"", true},
      {"platform/Folders.cpp", "#include \"platform/Text.h\"", false},
      {"platform/Folders.cpp", "#include \"core/App.h\"", true},
      {"core/App.cpp", "#include \"platform/Text.h\"", false},
      {"core/App.cpp", "#include \"dns/clsDNS.h\"", true},
      {"core/App.cpp", "  #  include <reporting/clsForward.h>  // spaced, in angle brackets", true},
      {"core/App.cpp", "// #include \"reporting/clsForward.h\"", false},
      {"dns/clsDNS.cpp", "#include \"parsing/clsReceivedLine.h\"", true},
      {"parsing/clsReceivedLine.cpp", "#include \"dns/clsDNS.h\"", false},
      {"classifiers/clsCountry.cpp", "#include \"rating/clsRatingEngine.h\"", true},
      {"rating/clsRatingEngine.cpp", "#include \"classifiers/clsCountry.h\"", false},
      {"rating/clsRatingEngine.cpp", "#include \"relay/Listeners.h\"", true},
      {"relay/Listeners.cpp", "#include \"reporting/clsForward.h\"", true},
      {"reporting/clsForward.cpp", "#include \"relay/Listeners.h\"", true},
      {"reporting/clsForward.cpp", "#include \"rating/clsRatingEngine.h\"", false},
      {"reporting/clsForward.cpp", "#include \"ui/Wiring.h\"", true},
      {"relay/Listeners.cpp", "#include \"Listeners.h\"", false},
      {"relay/Listeners.cpp", "#include \"../reporting/clsForward.h\"", true},
      {"ui/windows/Window.cpp", "#include \"core/App.h\"", false},
      {"ui/windows/Window.cpp", "#include \"reporting/clsForward.h\"", true},
      {"ui/windows/Window.cpp", "#include \"ui/settings/PreferencesWindow.h\"", true},
      {"ui/windows/Window.cpp", "#include \"ui/Wiring.h\"", true},
      {"ui/splitter/SmartSplitter.cpp", "#include \"ui/windows/Window.h\"", false},
      {"ui/splitter/SmartSplitter.cpp", "#include \"core/App.h\"", true},
      {"ui/settings/PreferencesWindow.cpp", "#include \"ui/splitter/SmartSplitter.h\"", false},
      {"ui/settings/PreferencesWindow.cpp", "#include \"reporting/clsForward.h\"", false},
      {"ui/Wiring.cpp", "#include \"relay/Listeners.h\"", false},
      {"main.cpp", "#include \"ui/Wiring.h\"", false},
      {"core/App.cpp", "#include <QTimer>", false},
      {"core/App.cpp", "#include <QWidget>", true},
      {"reporting/clsForward.cpp", "#include <QtWidgets/QPushButton>", true},
      {"main.cpp", "#include <QApplication>", true},
      {"ui/windows/Window.cpp", "#include <QWidget>", false},
      {"core/App.cpp", "#include \"core/Missing.h\"", true},
      {"core/CMakeLists.txt", "target_link_libraries(brisko_core PUBLIC brisko_platform Qt6::Widgets)", true},
      {"ui/CMakeLists.txt", "target_link_libraries(brisko_ui PUBLIC brisko_core Qt6::Widgets)", false},
      {"relay/imap/ImapTask.cpp", "#include \"relay/Listeners.h\"", true},
      {"core/modDatabase.cpp", "#include <sqlite3.h>", true},
      {"reporting/clsSMTPSender.cpp", "#include <openssl/evp.h>", true},
      {"classifiers/clsCountry.cpp", "#include <sys/stat.h>", true},
      {"ui/Application.cpp", "#include <unistd.h>", true},
      {"main.cpp", "#include <fcntl.h>", true},
      {"core/App.cpp", "#include <qt6keychain/keychain.h>", true},
      {"platform/Folders.cpp", "#include <sys/stat.h>", false},
      {"platform/Database.cpp", "#include <sqlite3.h>", false},
      {"ui/KeychainSecretStore.cpp", "#include <qt6keychain/keychain.h>", false},
      {"core/App.cpp", "#include <cstdint>", false},
      {"parsing/modUTCDate.cpp", "#include <time.h>", false},
  };
  const char* const headers[] = {"platform/Folders.h", "platform/Text.h",
                                 "core/App.h",        "dns/clsDNS.h",
                                 "parsing/clsReceivedLine.h", "classifiers/clsCountry.h",
                                 "rating/clsRatingEngine.h", "relay/Listeners.h",
                                 "reporting/clsForward.h", "ui/Wiring.h",
                                 "ui/windows/Window.h", "ui/splitter/SmartSplitter.h",
                                 "ui/settings/PreferencesWindow.h"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.line);
    TempFolder tree("brisko-layers");
    const fs::path src = tree.Path() / "src";
    for (const char* header : headers) {
      fs::create_directories((src / header).parent_path());
      std::ofstream(src / header) << "#pragma once\n";
    }
    fs::create_directories((src / c.file).parent_path());
    std::ofstream(src / c.file) << "// a file\n" << c.line << "\n";
    const auto found = CheckLayers(src, kQtWidgets);
    if (c.refused) {
      ASSERT_EQ(found.size(), 1u) << Lines(found);
      EXPECT_EQ(found[0].rfind("src/" + std::string(c.file) + ":", 0), 0u) << found[0];
    } else {
      EXPECT_TRUE(found.empty()) << Lines(found);
    }
  }
}

}  // namespace
