#pragma once
// Services of the higher layers that the core calls. Each has a plain built-in stand-in; the
// layer that owns the service installs its own at start-up (see ui/Wiring.cpp). Installing is
// meant for start-up, but is safe at any time; an empty function puts the stand-in back.
#include <functional>
#include <string>

namespace services {

using TwoTexts = std::function<void(const std::string&, const std::string&)>;

// The error window: shows the error and hints texts and returns at once, the window left open
// for the user. Called on the GUI thread. The stand-in writes the texts to the log.
void ShowErrorWindow(const std::string& errorText, const std::string& hintsText);
void InstallErrorWindow(TwoTexts show);

// The settings and About windows, shown (not modally) from the status window's menu. The
// stand-ins do nothing.
void ShowPreferencesWindow();
void InstallPreferencesWindow(std::function<void()> show);
void ShowAboutWindow();
void InstallAboutWindow(std::function<void()> show);

// The complaint run over every collected spam: "Ok." or "Failed.". The stand-in reports
// nothing and answers "Failed.".
std::string ReportAll();
void InstallReportAll(std::function<std::string()> run);

// The data folder at its path is no longer the one whose one-copy lock this process holds (it
// was moved away and another put in its place): nothing is written to it or sent meanwhile.
// The wiring takes the lock of the folder now there, or ends the program, and says so. Called
// from any thread, once per replacement; the stand-in does nothing.
void DataFolderReplaced();
void InstallDataFolderReplaced(std::function<void()> handle);

}  // namespace services
