#include "core/Services.h"

#include <mutex>

#include "core/modDatabase.h"
#include "core/modLog.h"
#include "platform/MailMessage.h"
#include "platform/Regex.h"
#include "platform/Text.h"

namespace services {
namespace {

std::mutex& HookMutex() {
  static std::mutex m;
  return m;
}

template <typename F>
F Get(const F& hook) {
  std::lock_guard<std::mutex> lock(HookMutex());
  return hook;
}

template <typename F>
void Set(F& hook, F value) {
  std::lock_guard<std::mutex> lock(HookMutex());
  hook = std::move(value);
}

// --- Stand-ins -------------------------------------------------------------------------

bool StandInValidateMessage(const std::string& raw) {
  if (raw.find("\r\n\r\n") == std::string::npos) return false;
  platform::MailMessage message(raw);
  return message.HeaderCount() >= 3;
}

bool StandInMarkedAsCountryFault(const std::string& text) {
  return text::Contains(text, "X-BRISKO-REASON: Country fault");
}

std::string StandInOnlyEmailAddress(const std::string& input) {
  // Lazy by its own "?": with greedy matching switched off as well it would turn greedy.
  static const platform::Regex bracketed("<(.*?)>");
  static const platform::Regex bare("^([a-zA-Z0-9_\\-\\.]+)@([a-zA-Z0-9_\\-\\.]+)\\.([a-zA-Z]{2,4})$");
  std::string s = text::Trim(text::Lower(text::ReplaceAll(input, ",", "")));
  if (auto m = bracketed.Search(s)) return m->SubExpressionString(1);
  if (auto m = bare.Search(s)) return m->SubExpressionString(0);
  return "";
}

// Reads the forwarding switch; it cannot send, so it always ends in a status text.
class StandInForwarder : public Forwarder {
 public:
  bool Initialize() override {
    auto rs = modDatabase::OpenPreferencesDatabase()->Query("SELECT forwardemail FROM GeneralPreferences");
    if (!modDatabase::IsValidRSwRecord(rs)) {
      m_strStatus = "Forward, no messages to forward";
    } else if (rs->Field("forwardemail").IntegerValue() != 1) {
      m_strStatus = "Forward not requested for any account";
    } else {
      m_strStatus = "Error MX lookup Network error";
    }
    return false;
  }
  void ForwardEmail() override {}
  std::string Status() const override { return m_strStatus; }

 private:
  std::string m_strStatus;
};

// Without a window layer the error texts go to the log.
void StandInShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  modLog::Log(errorText + " " + hintsText);
}

// --- Hooks -----------------------------------------------------------------------------

TextTest g_validateMessage = StandInValidateMessage;
TextTest g_markedAsCountryFault = StandInMarkedAsCountryFault;
TextMap g_onlyEmailAddress = StandInOnlyEmailAddress;
std::function<std::unique_ptr<ListeningSocket>()> g_serverSocketFactory;
std::function<std::unique_ptr<Forwarder>()> g_forwarderFactory = [] {
  return std::unique_ptr<Forwarder>(new StandInForwarder);
};
TwoTexts g_errorWindow = StandInShowErrorWindow;
std::function<void()> g_preferencesWindow = [] {};
std::function<void()> g_aboutWindow = [] {};
std::function<std::string()> g_reportAll = [] { return std::string("Failed."); };

}  // namespace

bool ValidateMessage(const std::string& raw) { return Get(g_validateMessage)(raw); }
void InstallValidateMessage(TextTest test) { Set(g_validateMessage, std::move(test)); }

bool MarkedAsCountryFault(const std::string& text) { return Get(g_markedAsCountryFault)(text); }
void InstallMarkedAsCountryFault(TextTest test) { Set(g_markedAsCountryFault, std::move(test)); }

std::string OnlyEmailAddress(const std::string& text) { return Get(g_onlyEmailAddress)(text); }
void InstallOnlyEmailAddress(TextMap map) { Set(g_onlyEmailAddress, std::move(map)); }

std::unique_ptr<ListeningSocket> NewServerSocket() {
  auto factory = Get(g_serverSocketFactory);
  return factory ? factory() : nullptr;
}
void InstallServerSocketFactory(std::function<std::unique_ptr<ListeningSocket>()> factory) {
  Set(g_serverSocketFactory, std::move(factory));
}

std::unique_ptr<Forwarder> NewForwarder() {
  auto factory = Get(g_forwarderFactory);
  return factory ? factory() : nullptr;
}
void InstallForwarderFactory(std::function<std::unique_ptr<Forwarder>()> factory) {
  Set(g_forwarderFactory, std::move(factory));
}

void ShowErrorWindow(const std::string& errorText, const std::string& hintsText) {
  Get(g_errorWindow)(errorText, hintsText);
}
void InstallErrorWindow(TwoTexts show) { Set(g_errorWindow, std::move(show)); }

void ShowPreferencesWindow() { Get(g_preferencesWindow)(); }
void InstallPreferencesWindow(std::function<void()> show) { Set(g_preferencesWindow, std::move(show)); }
void ShowAboutWindow() { Get(g_aboutWindow)(); }
void InstallAboutWindow(std::function<void()> show) { Set(g_aboutWindow, std::move(show)); }
std::string ReportAll() { return Get(g_reportAll)(); }
void InstallReportAll(std::function<std::string()> run) { Set(g_reportAll, std::move(run)); }

}  // namespace services
