#pragma once
// An account entered in the open settings window: me@example.net, relayed from a free loopback
// port to `remotePort` on loopback.
#include <string>

#include "support/Dovecot.h"
#include "support/LoopbackPorts.h"
#include "ui/settings/PreferencesWindow.h"

namespace uitest {

// Returns the account's local port.
inline int AddLoopbackAccount(PreferencesWindow& w, int remotePort) {
  w.Accounts().AddAccountButton()->click();
  const int localPort = testnet::FreePort();
  w.Accounts().AccountLocalPortEditField()->Text(std::to_string(localPort));
  w.Accounts().AccountRemoteServerEditField()->Text("127.0.0.1");
  w.Accounts().AccountRemotePortEditField()->Text(std::to_string(remotePort));
  w.Accounts().AccountEmailAddressEditField()->Text("me@example.net");
  return localPort;
}

}  // namespace uitest
