// The README's code map, checked on the source tree: every include of ours under src/ points
// down the map, only src/ui/ uses Qt Widgets, and only src/platform/ the system's and other
// libraries' headers. One -I src serves every library, so an include against the layers
// builds; this is what refuses it.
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

Logical Phases(const std::string& source) {
  // Line splicing first: a comment or a directive may go on over a backslash-newline.
  Logical spliced;
  int line = 1;
  for (size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\\') {
      size_t next = i + 1;
      if (next < source.size() && source[next] == '\r') ++next;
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
  auto blank = [&](size_t at) { return at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\f' || t[at] == '\v' || t[at] == '\r'); };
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
        } else if (folder != "platform" && !IsStandardHeader(include.name) && !IsQtHeader(include.name) &&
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
    std::ofstream(src / c.file, std::ios::binary) << "// a file\n" << c.line << "\n";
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

// A library of src/ and the libraries it may use besides itself.
struct Library {
  std::string name;
  std::set<std::string> uses;
};

// The libraries one above the other, as the code map orders their folders.
std::vector<Library> LinkMap() {
  std::vector<Library> map;
  std::set<std::string> below;
  for (const char* name : {"platform", "core", "dns", "parsing", "classifiers", "rating"}) {
    map.push_back({name, below});
    below.insert(name);
  }
  map.push_back({"relay", below});
  map.push_back({"reporting", below});
  // The splitter is built for windows of the window layer, which hold it.
  map.push_back({"splitter", {"platform", "core"}});
  std::set<std::string> all = below;
  for (const char* name : {"relay", "reporting", "splitter"}) all.insert(name);
  map.push_back({"ui", all});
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
std::map<std::string, fs::path> BuiltLibraries() {
  std::map<std::string, fs::path> libraries;
  std::istringstream list(BRISKO_LAYER_LIBRARIES);
  std::string item;
  while (std::getline(list, item, ',')) {
    const size_t equals = item.find('=');
    if (equals != std::string::npos) libraries[item.substr(0, equals)] = item.substr(equals + 1);
  }
  return libraries;
}

TEST(Layers, NoLibraryUsesASymbolOnlyALibraryAboveItDefines) {
  const auto built = BuiltLibraries();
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
}

}  // namespace
