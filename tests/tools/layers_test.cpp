// The layers of src/ (cmake/Layers.cmake, one list for the build and for these checks), checked
// three ways: every include of ours under src/ points down the map, only the window folders use
// Qt Widgets and only src/platform/ the system's and other libraries' headers; each layer's
// built library uses only symbols of the layers it may use; and the compiler is handed, for
// each layer, only the folders it may use.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

// One layer of the list the build hands over: "<name> <folder> <qt> <uses>...", "." for src/
// itself and "*" for every layer listed before it.
struct LayerEntry {
  std::string name;
  std::string folder;  // under src/, "" for src/ itself
  bool widgets = false;
  bool everything = false;
  std::vector<std::string> uses;  // the layers it may use directly
};

std::vector<LayerEntry> ReadLayerList(const std::string& list) {
  std::vector<LayerEntry> layers;
  std::istringstream entries(list);
  std::string entry;
  while (std::getline(entries, entry, ',')) {
    std::istringstream fields(entry);
    LayerEntry layer;
    std::string qt;
    if (!(fields >> layer.name >> layer.folder >> qt)) continue;
    if (layer.folder == ".") layer.folder.clear();
    layer.widgets = qt == "widgets";
    for (std::string used; fields >> used;) {
      if (used == "*") layer.everything = true;
      else layer.uses.push_back(used);
    }
    layers.push_back(layer);
  }
  return layers;
}

const std::vector<LayerEntry>& LayerList() {
  static const std::vector<LayerEntry> list = ReadLayerList(BRISKO_LAYER_LIST);
  return list;
}

// The layer and every layer it uses, near or far.
std::set<std::string> Closure(const std::vector<LayerEntry>& layers, const std::string& name) {
  std::set<std::string> closure{name};
  std::set<std::string> before;
  for (const LayerEntry& layer : layers) {
    if (layer.name == name) {
      if (layer.everything) closure.insert(before.begin(), before.end());
      for (const std::string& used : layer.uses) {
        const auto far = Closure(layers, used);
        closure.insert(far.begin(), far.end());
      }
      break;
    }
    before.insert(layer.name);
  }
  return closure;
}

// A folder of src/ (its own files, not its subfolders'), the folders of ours it may include
// besides itself, and whether it may use Qt Widgets.
struct Layer {
  std::set<std::string> uses;
  bool everything = false;
  bool widgets = false;
};

std::map<std::string, Layer> IncludeMap(const std::vector<LayerEntry>& layers) {
  std::map<std::string, std::string> folderOf;
  for (const LayerEntry& layer : layers) folderOf[layer.name] = layer.folder;
  std::map<std::string, Layer> map;
  for (const LayerEntry& layer : layers) {
    Layer& l = map[layer.folder];
    l.everything = layer.everything;
    l.widgets = layer.widgets;
    for (const std::string& used : layer.uses) l.uses.insert(folderOf[used]);
  }
  return map;
}

const std::map<std::string, Layer>& CodeMap() {
  static const std::map<std::string, Layer> map = IncludeMap(LayerList());
  return map;
}

std::string Shown(const std::string& folder) { return folder.empty() ? "src/" : "src/" + folder + "/"; }

std::string FolderOf(const fs::path& fileUnderSrc) { return fileUnderSrc.parent_path().generic_string(); }

struct Include {
  int line = 0;      // where the directive starts
  std::string name;  // between the quotes or the angle brackets
  bool quoted = false;
  bool macro = false;  // "#include MACRO": no name the check can follow
};

// A file's text as the compiler's first phases read it: backslash-newlines joined and every
// comment turned into one blank (string and character literals kept as they are). Each
// character keeps the number of the line it came from.
struct Logical {
  std::string text;
  std::vector<int> lines;
};

// The compiler's reading of line ends: CR LF, LF and a CR alone each end a line; a byte-order
// mark at the start is no text.
std::string PhysicalLines(const std::string& raw) {
  std::string text;
  text.reserve(raw.size());
  const size_t from = raw.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (size_t i = from; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text += raw[i];
    } else {
      text += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
  }
  return text;
}

Logical Phases(const std::string& raw) {
  const std::string source = PhysicalLines(raw);
  // Line splicing first: a comment or a directive may go on over a backslash-newline.
  Logical spliced;
  int line = 1;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\\') {
      const size_t next = i + 1;
      if (next < source.size() && source[next] == '\n') {
        ++line;
        i = next;
        continue;
      }
    }
    spliced.text += source[i];
    spliced.lines.push_back(line);
    if (source[i] == '\n') ++line;
  }
  Logical out;
  const std::string& t = spliced.text;
  auto put = [&](char c, size_t from) {
    out.text += c;
    out.lines.push_back(spliced.lines[from]);
  };
  for (size_t i = 0; i < t.size();) {
    if (t.compare(i, 2, "//") == 0) {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    if (t.compare(i, 2, "/*") == 0) {
      const size_t end = t.find("*/", i + 2);
      put(' ', i);
      // A comment's own line ends stay, so that later lines keep their numbers.
      for (size_t k = i; k < (end == std::string::npos ? t.size() : end); ++k)
        if (t[k] == '\n') put('\n', k);
      i = end == std::string::npos ? t.size() : end + 2;
      continue;
    }
    // A raw string runs to its own closing, whatever it holds.
    if (t[i] == 'R' && i + 1 < t.size() && t[i + 1] == '"' &&
        (i == 0 || !(std::isalnum(static_cast<unsigned char>(t[i - 1])) || t[i - 1] == '_'))) {
      const size_t open = t.find('(', i + 2);
      if (open != std::string::npos) {
        const std::string close = ")" + t.substr(i + 2, open - i - 2) + "\"";
        const size_t end = t.find(close, open);
        const size_t stop = end == std::string::npos ? t.size() : end + close.size();
        // What it holds is no directive: only its line ends are kept.
        for (; i < stop; ++i) put(t[i] == '\n' ? '\n' : ' ', i);
        continue;
      }
    }
    if (t[i] == '"' || t[i] == '\'') {
      // A header name in quotes is read as a string: it holds no escapes worth minding.
      const char quote = t[i];
      put(t[i], i);
      ++i;
      while (i < t.size() && t[i] != quote && t[i] != '\n') {
        if (t[i] == '\\' && i + 1 < t.size()) {
          put(t[i], i);
          ++i;
        }
        put(t[i], i);
        ++i;
      }
      if (i < t.size() && t[i] == quote) {
        put(t[i], i);
        ++i;
      }
      continue;
    }
    put(t[i], i);
    ++i;
  }
  return out;
}

// Every include directive of a file: "#include", "# include", "%:include", "#include_next"
// and "#import", with blanks and comments anywhere in them and continued over lines.
std::vector<Include> IncludesOf(const std::string& source) {
  const Logical logical = Phases(source);
  const std::string& t = logical.text;
  std::vector<Include> found;
  auto blank = [&](size_t at) { return at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\f' || t[at] == '\v'); };
  for (size_t start = 0; start < t.size();) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    size_t at = start;
    while (at < end && blank(at)) ++at;
    bool directive = false;
    if (at < end && t[at] == '#') {
      directive = true;
      ++at;
    } else if (t.compare(at, 2, "%:") == 0) {
      directive = true;
      at += 2;
    }
    if (directive) {
      while (at < end && blank(at)) ++at;
      size_t word = at;
      while (word < end && (std::isalnum(static_cast<unsigned char>(t[word])) || t[word] == '_')) ++word;
      const std::string keyword = t.substr(at, word - at);
      if (keyword == "include" || keyword == "include_next" || keyword == "import") {
        Include include;
        include.line = logical.lines[at];
        at = word;
        while (at < end && blank(at)) ++at;
        const char open = at < end ? t[at] : '\0';
        const size_t close = open == '"' ? t.find('"', at + 1) : open == '<' ? t.find('>', at + 1) : std::string::npos;
        if ((open == '"' || open == '<') && close != std::string::npos && close < end) {
          include.name = t.substr(at + 1, close - at - 1);
          include.quoted = open == '"';
        } else {
          include.macro = true;
          include.name = t.substr(at, end - at);
        }
        found.push_back(include);
      }
    }
    start = end + 1;
  }
  return found;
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

// A name that climbs out of the folder it is looked up in ("QtCore/../../../sqlite3.h") is no
// header of that library.
bool Climbs(const std::string& name) {
  for (const auto& part : fs::path(name)) {
    if (part == "..") return true;
  }
  return false;
}

// One of Qt's own headers: a file of Qt's include folder or of one of its modules' folders.
bool IsQtHeader(const fs::path& qtWidgets, const std::string& name) {
  if (name.empty() || name[0] != 'Q' || Climbs(name)) return false;
  const fs::path root = qtWidgets.parent_path();
  if (fs::is_regular_file(root / name)) return true;
  std::error_code error;
  for (const auto& module : fs::directory_iterator(root, error)) {
    if (module.path().filename().string().rfind("Qt", 0) == 0 && fs::is_regular_file(module.path() / name))
      return true;
  }
  return false;
}

// The desktop's secret store is a GUI service: the window folders may use its library.
bool IsDesktopHeader(const std::string& name) { return name.rfind("qt6keychain/", 0) == 0 && !Climbs(name); }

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
    // CMake files are read for what they link; every other file as a C or C++ source, whatever
    // its name, since any file can be included.
    const bool cmake = relative.filename() == "CMakeLists.txt" || relative.extension() == ".cmake";
    const std::string shown = "src/" + relative.generic_string();
    const std::string folder = FolderOf(relative);
    const auto layer = map.find(folder);
    if (layer == map.end()) {
      found.push_back(shown + ": " + Shown(folder) + " is not in the code map");
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmake) {
      std::istringstream lines(source);
      std::string line;
      for (int number = 1; std::getline(lines, line); ++number) {
        if (!layer->second.widgets && line.find("Qt6::Widgets") != std::string::npos) {
          found.push_back(shown + ":" + std::to_string(number) + ": links Qt Widgets, which only src/ui/ may");
        }
      }
      continue;
    }
    for (const Include& include : IncludesOf(source)) {
      const std::string where = shown + ":" + std::to_string(include.line) + ": ";
      if (include.macro) {
        found.push_back(where + "includes by a macro (" + include.name + "), which the check cannot follow");
        continue;
      }
      // Ours: beside the file (quoted only), else under src/.
      std::optional<fs::path> target;
      if (include.quoted && fs::is_regular_file(entry.path().parent_path() / include.name)) {
        target = (relative.parent_path() / include.name).lexically_normal();
      } else if (fs::is_regular_file(src / include.name)) {
        target = fs::path(include.name).lexically_normal();
      }
      if (!target) {
        if (!layer->second.widgets && IsWidgetsHeader(qtWidgets, include.name)) {
          found.push_back(where + "includes <" + include.name + ">: only src/ui/ uses Qt Widgets");
        } else if (include.quoted) {
          found.push_back(where + "includes \"" + include.name + "\", which is no file of src/");
        } else if (folder != "platform" && !IsStandardHeader(include.name) && !IsQtHeader(qtWidgets, include.name) &&
                   !(layer->second.widgets && IsDesktopHeader(include.name))) {
          found.push_back(where + "includes <" + include.name +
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
      {"ui/settings/PreferencesWindow.cpp", "#include \"ui/windows/WindowServices.h\"", false},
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
      // The forms a text search of one line misses, and the files it did not read.
      {"core/App.cpp", "#include /*x*/ \"reporting/clsForward.h\"", true},
      {"core/App.cpp", "#/* a comment */include <reporting/clsForward.h>", true},
      {"core/App.cpp", "#include \\\n  \"reporting/clsForward.h\"", true},
      {"core/App.cpp", "#\\\ninclude \"reporting/clsForward.h\"", true},
      {"core/App.cpp", "#define UP \"reporting/clsForward.h\"\n#include UP", true},
      {"core/App.cpp", "%:include \"reporting/clsForward.h\"", true},
      {"core/App.cpp", "#include_next <reporting/clsForward.h>", true},
      {"core/App.cpp", "#import \"reporting/clsForward.h\"", true},
      {"core/Upward.inc", "#include \"reporting/clsForward.h\"", true},
      {"core/Upward.hpp", "#include \"reporting/clsForward.h\"", true},
      {"core/Upward.ipp", "#include \"dns/clsDNS.h\"", true},
      {"core/upward", "#include \"dns/clsDNS.h\"", true},
      {"core/App.cpp", "/*\n#include \"reporting/clsForward.h\"\n*/", false},
      {"core/App.cpp", "// a comment \\\n#include \"reporting/clsForward.h\"", false},
      {"core/App.cpp", "auto s = R\"(\n#include \"reporting/clsForward.h\"\n)\";", false},
      {"core/App.cpp", "auto s = \"/*\";\n#include \"reporting/clsForward.h\"", true},
      // Line ends and marks the compiler reads as the start of a line, and names that climb.
      {"core/App.cpp", "\xEF\xBB\xBF#include \"reporting/clsForward.h\"", true},
      {"core/App.cpp", "// a comment\r#include \"reporting/clsForward.h\"", true},
      {"core/App.cpp", "// a comment\r\n#include \"reporting/clsForward.h\"", true},
      {"core/App.cpp", "#include <QtCore/../../../sqlite3.h>", true},
      {"core/App.cpp", "#include <Qsqlite3.h>", true},
      {"core/App.cpp", "#include <QtCore/QString>", false},
      {"core/App.cpp", "#include <QString>", false},
      {"ui/KeychainSecretStore.cpp", "#include <qt6keychain/../sqlite3.h>", true},
      // The window layers one above the other.
      {"ui/windows/Window.cpp", "#include \"ui/splitter/SmartSplitter.h\"", true},
      {"ui/splitter/SmartSplitter.cpp", "#include \"ui/settings/PreferencesWindow.h\"", true},
      {"ui/settings/PreferencesWindow.cpp", "#include \"ui/Wiring.h\"", true},
      {"ui/scripting/ScriptingService.cpp", "#include \"ui/settings/PreferencesWindow.h\"", true},
      {"ui/scripting/ScriptingService.cpp", "#include \"ui/windows/Window.h\"", false},
  };
  const char* const headers[] = {"platform/Folders.h", "platform/Text.h",
                                 "core/App.h",        "dns/clsDNS.h",
                                 "parsing/clsReceivedLine.h", "classifiers/clsCountry.h",
                                 "rating/clsRatingEngine.h", "relay/Listeners.h",
                                 "reporting/clsForward.h", "ui/Wiring.h",
                                 "ui/windows/Window.h", "ui/splitter/SmartSplitter.h",
                                 "ui/settings/PreferencesWindow.h", "ui/windows/WindowServices.h"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.line);
    TempFolder tree("brisko-layers");
    const fs::path src = tree.Path() / "src";
    for (const char* header : headers) {
      fs::create_directories((src / header).parent_path());
      std::ofstream(src / header) << "#pragma once\n";
    }
    fs::create_directories((src / c.file).parent_path());
    // A byte-order mark stands only at a file's start.
    const bool marked = std::string(c.line).rfind("\xEF\xBB\xBF", 0) == 0;
    std::ofstream(src / c.file, std::ios::binary) << (marked ? "" : "// a file\n") << c.line << "\n";
    const auto found = CheckLayers(src, kQtWidgets);
    if (c.refused) {
      ASSERT_EQ(found.size(), 1u) << Lines(found);
      EXPECT_EQ(found[0].rfind("src/" + std::string(c.file) + ":", 0), 0u) << found[0];
    } else {
      EXPECT_TRUE(found.empty()) << Lines(found);
    }
  }
}


// --- Where the build links ---
//
// A declaration written by hand compiles against no header at all, and a layer's library then
// uses a symbol that only a library above it defines. The built static libraries tell: each
// may use only what it or a library it may use defines.

// A library of src/ and the libraries it may use besides itself: those of the layers it uses,
// near or far, since a header's inline code calls what the headers it includes declare.
struct Library {
  std::string name;
  std::set<std::string> uses;
};

std::vector<Library> LinkMap() {
  std::vector<Library> map;
  for (const LayerEntry& layer : LayerList()) {
    if (layer.name == "main") continue;  // the program, no library
    std::set<std::string> uses = Closure(LayerList(), layer.name);
    uses.erase(layer.name);
    map.push_back({layer.name, uses});
  }
  return map;
}

// What a library defines and what it uses, from `nm -P -g` over it.
struct Symbols {
  std::set<std::string> defined;
  std::set<std::string> used;
};

Symbols ReadSymbols(const std::string& nmOutput) {
  Symbols symbols;
  std::istringstream lines(nmOutput);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name, type;
    if (!(fields >> name >> type) || type.size() != 1) continue;  // a member's header
    const char kind = type[0];
    if (kind == 'U' || kind == 'w' || kind == 'v') {
      symbols.used.insert(name);
    } else if (std::isupper(static_cast<unsigned char>(kind)) || kind == 'u' || kind == 'i') {
      symbols.defined.insert(name);
    }
  }
  // Used by one of its files and defined by another: its own.
  for (const std::string& name : symbols.defined) symbols.used.erase(name);
  return symbols;
}

// Every symbol a library uses that a library it may not use defines, and no library it may.
std::vector<std::string> CheckLinks(const std::vector<Library>& map, const std::map<std::string, Symbols>& libraries) {
  std::vector<std::string> found;
  for (const Library& library : map) {
    const auto own = libraries.find(library.name);
    if (own == libraries.end()) continue;
    for (const std::string& symbol : own->second.used) {
      bool allowed = false;
      std::string above;
      for (const auto& [name, symbols] : libraries) {
        if (name == library.name || symbols.defined.count(symbol) == 0) continue;
        if (library.uses.count(name) != 0) allowed = true;
        else above = name;
      }
      if (!allowed && !above.empty())
        found.push_back("libbrisko_" + library.name + ".a uses " + symbol + ", which only libbrisko_" + above +
                        ".a defines");
    }
  }
  return found;
}

std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[65536];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}


// "name=path,name=path" as the build hands it over.
std::map<std::string, fs::path> Pairs(const std::string& list) {
  std::map<std::string, fs::path> pairs;
  std::istringstream items(list);
  std::string item;
  while (std::getline(items, item, ',')) {
    const size_t equals = item.find('=');
    if (equals != std::string::npos) pairs[item.substr(0, equals)] = item.substr(equals + 1);
  }
  return pairs;
}

TEST(Layers, NoLibraryUsesASymbolOnlyALibraryAboveItDefines) {
  const auto built = Pairs(BRISKO_LAYER_LIBRARIES);
  std::map<std::string, Symbols> libraries;
  for (const Library& library : LinkMap()) {
    const auto it = built.find(library.name);
    ASSERT_NE(it, built.end()) << library.name;
    ASSERT_TRUE(fs::is_regular_file(it->second)) << it->second;
    const std::string output = Output("nm -P -g " + it->second.string() + " 2>/dev/null");
    libraries[library.name] = ReadSymbols(output);
    ASSERT_FALSE(libraries[library.name].defined.empty()) << "nm read nothing from " << it->second;
  }
  const auto found = CheckLinks(LinkMap(), libraries);
  EXPECT_TRUE(found.empty()) << Lines(found);
}

// The check itself on the symbols nm gives: a declaration written by hand in core of a
// function of the wiring links, and is refused.
// The map's own reading: the splitter may link what the window layer's headers call.
TEST(Layers, TheListReadsAsTheBuildReadsIt) {
  const auto layers = ReadLayerList(
      "platform platform - ,core core - platform,windows ui/windows widgets platform core,"
      "splitter ui/splitter widgets windows,ui ui widgets *,main . - *");
  ASSERT_EQ(layers.size(), 6u);
  EXPECT_EQ(Closure(layers, "splitter"), (std::set<std::string>{"splitter", "windows", "platform", "core"}));
  EXPECT_EQ(Closure(layers, "ui"), (std::set<std::string>{"ui", "splitter", "windows", "platform", "core"}));
  const auto map = IncludeMap(layers);
  EXPECT_EQ(map.at("ui/splitter").uses, (std::set<std::string>{"ui/windows"}));
  EXPECT_TRUE(map.at("").everything);
  EXPECT_FALSE(map.at("").widgets);
  EXPECT_TRUE(map.at("ui/windows").widgets);
}

TEST(Layers, TheLinkCheckRefusesAnUpwardSymbol) {
  const std::string core =
      "libbrisko_core.a[App.cpp.o]:\n"
      "_ZN3App9StartWorkESt8functionIFvSt10stop_tokenEE T 0000000000000120 0000000000000040\n"
      "_ZN6wiring15InstallServicesEv U\n"
      "_ZN8platform3LogERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE U\n"
      "_ZNSt6vectorIiSaIiEE17_M_realloc_insertEv W 0000000000000000 0000000000000010\n"
      "libbrisko_core.a[modLog.cpp.o]:\n"
      "_ZN6modLog3LogERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE T 0 10\n"
      "_ZN3App9StartWorkESt8functionIFvSt10stop_tokenEE U\n";
  const std::string platform =
      "libbrisko_platform.a[Diagnostics.cpp.o]:\n"
      "_ZN8platform3LogERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE T 0 10\n";
  const std::string ui =
      "libbrisko_ui.a[Wiring.cpp.o]:\n"
      "_ZN6wiring15InstallServicesEv T 0000000000000000 0000000000000100\n"
      "_ZNSt6vectorIiSaIiEE17_M_realloc_insertEv W 0000000000000000 0000000000000010\n"
      "_ZN3App9StartWorkESt8functionIFvSt10stop_tokenEE U\n";
  std::map<std::string, Symbols> libraries{
      {"platform", ReadSymbols(platform)}, {"core", ReadSymbols(core)}, {"ui", ReadSymbols(ui)}};
  const auto found = CheckLinks(LinkMap(), libraries);
  ASSERT_EQ(found.size(), 1u) << Lines(found);
  EXPECT_NE(found[0].find("libbrisko_core.a uses _ZN6wiring15InstallServicesEv"), std::string::npos) << found[0];

  // What the library above defines may be data, read-only data, zeroed data, a weak function,
  // a weak object (a class's vtable) or a unique global as well as code: each is refused alike.
  const struct {
    const char* kind;
    const char* symbol;
  } kinds[] = {{"D", "_ZN6wiring7g_stateE"},          {"R", "_ZN6wiring7kTablesE"},
               {"B", "_ZN6wiring8g_zeroedE"},         {"W", "_ZN6wiring6InlineEv"},
               {"V", "_ZTVN6wiring4HostE"},           {"u", "_ZZN6wiring4OnceEvE4once"},
               {"T", "_ZN6wiring15InstallServicesEv"}};
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.kind);
    const std::string above = std::string("libbrisko_ui.a[Wiring.cpp.o]:\n") + k.symbol + " " + k.kind + " 0 10\n";
    const std::string below = std::string("libbrisko_core.a[App.cpp.o]:\n") + k.symbol + " U\n" +
                              "_ZN3App9StartWorkESt8functionIFvSt10stop_tokenEE T 0 10\n";
    const auto refused = CheckLinks(
        LinkMap(), {{"platform", ReadSymbols(platform)}, {"core", ReadSymbols(below)}, {"ui", ReadSymbols(above)}});
    ASSERT_EQ(refused.size(), 1u) << Lines(refused);
    EXPECT_NE(refused[0].find(std::string("libbrisko_core.a uses ") + k.symbol), std::string::npos) << refused[0];
  }
}

// --- What the compiler is handed ---
//
// Each layer's library is built with an include folder that holds the folders of the layers it
// uses and no other, so that an include up the map does not build.

// A header of the folder's own, the first by name.
std::optional<std::string> AHeaderOf(const fs::path& folder) {
  std::set<std::string> headers;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".h") headers.insert(entry.path().filename());
  }
  if (headers.empty()) return std::nullopt;
  return *headers.begin();
}

TEST(Layers, EachLayerIsBuiltSeeingOnlyTheFoldersItUses) {
  const fs::path src = fs::path(BRISKO_SOURCE_DIR) / "src";
  const auto roots = Pairs(BRISKO_LAYER_ROOTS);
  for (const LayerEntry& layer : LayerList()) {
    const auto root = roots.find(layer.name);
    ASSERT_NE(root, roots.end()) << layer.name;
    const auto closure = Closure(LayerList(), layer.name);
    for (const LayerEntry& other : LayerList()) {
      if (other.folder.empty()) continue;
      const auto header = AHeaderOf(src / other.folder);
      if (!header) continue;
      const bool seen = fs::is_regular_file(root->second / other.folder / *header);
      EXPECT_EQ(seen, closure.count(other.name) != 0)
          << layer.name << " is built " << (seen ? "seeing " : "without ") << other.folder << "/" << *header;
    }
  }
}

// A JSON string's text from `at` (just past its opening quote), its escapes undone.
std::string JsonString(const std::string& json, size_t& at) {
  std::string text;
  for (; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] == '\\' && at + 1 < json.size()) ++at;
    text += json[at];
  }
  return text;
}

// What the build's compile_commands.json says of each file: its command.
std::map<fs::path, std::string> CompileCommands(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::map<fs::path, std::string> commands;
  std::string command;
  for (size_t at = 0; at < json.size(); ++at) {
    if (json[at] != '"') continue;
    ++at;
    const std::string key = JsonString(json, at);
    size_t value = json.find_first_not_of(" \t\r\n:", at + 1);
    if (value == std::string::npos || json[value] != '"') continue;
    at = value + 1;
    const std::string text = JsonString(json, at);
    if (key == "command") command = text;
    if (key == "file") commands[fs::path(text).lexically_normal()] = command;
  }
  return commands;
}

// The folders a command hands the compiler with -I.
std::set<std::string> IncludeFolders(const std::string& command) {
  std::set<std::string> folders;
  std::istringstream words(command);
  std::string word;
  bool next = false;
  while (words >> word) {
    if (next) folders.insert(word);
    next = word == "-I";
    if (!next && word.rfind("-I", 0) == 0) folders.insert(word.substr(2));
  }
  return folders;
}

// Every file of src/ that the build compiles is handed its own layer's folder alone.
TEST(Layers, EveryFileOfSrcIsCompiledWithItsLayersFolderAlone) {
  const fs::path src = fs::path(BRISKO_SOURCE_DIR) / "src";
  const auto roots = Pairs(BRISKO_LAYER_ROOTS);
  std::map<std::string, std::string> layerOf;
  for (const LayerEntry& layer : LayerList()) layerOf[layer.folder] = layer.name;
  const auto commands = CompileCommands(BRISKO_COMPILE_COMMANDS);
  size_t checked = 0;
  for (const auto& [file, command] : commands) {
    const fs::path relative = file.lexically_relative(src);
    if (relative.empty() || *relative.begin() == "..") continue;
    const auto layer = layerOf.find(FolderOf(relative));
    ASSERT_NE(layer, layerOf.end()) << file;
    EXPECT_EQ(IncludeFolders(command), (std::set<std::string>{roots.at(layer->second).string()})) << file;
    ++checked;
  }
  EXPECT_GT(checked, 100u);
}

// The compiler itself, handed the core's include folder: a header of the platform is found, one
// of reporting is not.
TEST(Layers, TheCompilerRefusesAnIncludeUpTheMap) {
  const auto roots = Pairs(BRISKO_LAYER_ROOTS);
  ASSERT_TRUE(roots.count("core"));
  auto preprocess = [&](const std::string& include) {
    const std::string command = std::string("printf '#include \"") + include + "\"\\n' | " BRISKO_CXX +
                                std::string(" -E -x c++ -std=c++20 -I ") + roots.at("core").string() +
                                " - -o /dev/null 2>&1; echo \"exit=$?\"";
    return Output(command);
  };
  EXPECT_NE(preprocess("platform/Text.h").find("exit=0"), std::string::npos) << preprocess("platform/Text.h");
  const std::string refused = preprocess("reporting/clsForward.h");
  EXPECT_EQ(refused.find("exit=0"), std::string::npos) << refused;
  EXPECT_NE(refused.find("reporting/clsForward.h"), std::string::npos) << refused;
}

}  // namespace
