// The brisko program: the application object, then the status window and its start-up.
#include <memory>
#include <mutex>
#include <string>

#include "core/App.h"
#include "core/Services.h"
#include "classifiers/clsObfuscationChecker.h"
#include "classifiers/clsSpellChecker.h"
#include "core/modLog.h"
#include "core/modSecretStore.h"
#include "platform/Memory.h"
#include "dns/clsDNSCache.h"
#include "dns/modDNSHelpers.h"
#include "parsing/clsURIFinder.h"
#include "rating/modRatingHelper.h"
#include "rating/modRatingLines.h"
#include "relay/clsClientSocket.h"
#include "relay/clsServerSocket.h"
#include "reporting/clsForward.h"
#include "reporting/modMosaiveInterface.h"
#include "reporting/modSpamReporting.h"
#include "ui/Application.h"
#include "ui/MainWindow.h"
#include "ui/KeychainSecretStore.h"
#include "ui/WindowServices.h"
#include "ui/settings/PreferencesWindow.h"
#include "ui/scripting/ScriptingService.h"

namespace {

// The higher layers' services that the core calls.
void InstallServices() {
  services::InstallValidateMessage(modRatingHelper::ValidateMessage);
  services::InstallMarkedAsCountryFault(modRatingHelper::MarkedAsCountryFault);
  services::InstallOnlyEmailAddress(modDNSHelpers::OnlyEmailAddress);
  services::InstallServerSocketFactory([] { return std::make_unique<clsServerSocket>(); });
  services::InstallForwarderFactory([] { return std::make_unique<clsForward>(); });
  modRatingLines::InstallMessageStoreHandOver(modMosaiveInterface::ProcessAndSaveEmailMessage);
  // One complaint run at a time, so no message is reported twice.
  services::InstallReportAll([] {
    static std::mutex running;
    std::lock_guard<std::mutex> lock(running);
    return std::string(modSpamReporting::ReportAll() ? "Ok." : "Failed.");
  });

  App::ToolProviders tools;
  // The cache lives as long as the process; App only hands it out.
  tools.dnsCache = [] { return std::shared_ptr<clsDNSCache>(&clsDNSCache::Shared(), [](clsDNSCache*) {}); };
  tools.spellChecker = [] { return clsSpellChecker::Shared(); };
  tools.obfuscationChecker = [] { return clsObfuscationChecker::Shared(); };
  tools.uriFinder = [] {
    static const auto finder = std::make_shared<const clsURIFinder>();
    return finder;
  };
  App::InstallTools(std::move(tools));
}

}  // namespace

int main(int argc, char** argv) {
  platform::KeepFreedMemory();
  Application app(argc, argv);
  modLog::InstallPlatformSink();
  InstallServices();
  ui::InstallWindowServices();
  services::InstallPreferencesWindow(PreferencesWindow::Show);
  modSecretStore::Install(std::make_shared<ui::KeychainSecretStore>());
  App::Event_Open();
  // The status window shows and runs its start-up; it ends itself when the user quits.
  MainWindow::MainWindowInstance();
  scripting::ScriptingService scripting;
  scripting.Start();
  const int code = app.exec();
  // Relays still running end before the objects they use are destroyed.
  StopAllRelayThreads();
  return code;
}
