#pragma once
// Rows of "preferences.data" written as the program writes them: through the modules that own
// them (the general settings, the filter lists, the accounts), so that a renamed column or a
// changed type breaks the build of a test rather than leaving it writing what nothing reads.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/App.h"
#include "core/modAccounts.h"
#include "core/modFilterLists.h"
#include "core/modGeneralSettings.h"
#include "support/ListMakes.h"

namespace rows {

// Saves the general settings that `set` writes into an empty set of values, as the General
// pane's save does: settings it leaves alone keep what the file holds.
inline bool SaveSettings(const std::function<void(modGeneralSettings::Values&)>& set) {
  modGeneralSettings::Values values;
  set(values);
  return modGeneralSettings::Save(values);
}

// A number or port setting given as a number.
template <modGeneralSettings::Read R>
  requires(R == modGeneralSettings::Read::kNumber || R == modGeneralSettings::Read::kPort)
void SetNumber(modGeneralSettings::Values& values, modGeneralSettings::TypedKey<R> key, int64_t number) {
  values.SetText(key, std::to_string(number));
}

// Forwarding switched `on`, to `address` through its exchanger's SMTP `port`.
inline bool ForwardTo(const std::string& address, int port, bool on = true) {
  return SaveSettings([&](modGeneralSettings::Values& v) {
    v.SetOn(modGeneralSettings::kForwardEmail, on);
    v.SetText(modGeneralSettings::kForwardAddress, address);
    SetNumber(v, modGeneralSettings::kForwardServerPort, port);
  });
}

// A save of an expression list starts the ratings' make of the lists on a worker; the rows are
// handed back only once it ended, so that no test reads or removes the file under it. Their
// one-pass sets are made apart at the lowest priority, which a busy machine may leave waiting
// for minutes: a caller that needs the lists and not their sets has that make ended (kEnded).
enum class Sets { kMade, kEnded };
inline void WaitForListsMade(Sets sets = Sets::kMade) {
  if (sets == Sets::kEnded) testsupport::EndListMakes();
  else App::WaitForWork(std::chrono::steady_clock::now() + std::chrono::minutes(1));
}

// Adds `entries` to a filter list, as the list pane's save does.
inline bool AddToList(modFilterLists::List list, const std::vector<std::string>& entries, Sets sets = Sets::kMade) {
  std::vector<modFilterLists::Row> added;
  for (const auto& entry : entries) added.push_back({modFilterLists::kNewKey, entry});
  const bool saved = modFilterLists::Save(list, {}, added);
  WaitForListsMade(sets);
  return saved;
}

// Makes a filter list hold `entries` alone; a list that holds them already is not saved.
inline bool ReplaceList(modFilterLists::List list, const std::vector<std::string>& entries,
                        Sets sets = Sets::kMade) {
  const auto stored = modFilterLists::Load(list);
  if (!stored) return false;
  std::vector<int32_t> gone;
  std::vector<std::string> texts;
  for (const auto& row : *stored) {
    gone.push_back(static_cast<int32_t>(std::stoll(row.key)));
    texts.push_back(row.text);
  }
  if (texts == entries) return true;
  std::vector<modFilterLists::Row> added;
  for (const auto& entry : entries) added.push_back({modFilterLists::kNewKey, entry});
  const bool saved = modFilterLists::Save(list, gone, added);
  WaitForListsMade(sets);
  return saved;
}

// The stored `enabled` of an account: the index of the account list's status menu.
enum class AccountStatus : int32_t { kEnabled = 0, kDisabled = 1 };
inline std::string StatusCell(AccountStatus status) { return std::to_string(static_cast<int32_t>(status)); }

// An account as the account list holds it; the cells a test leaves alone stay empty.
struct Account {
  std::string description{};
  AccountStatus status = AccountStatus::kEnabled;
  modAccounts::AccountType type = modAccounts::AccountType::Pop3;
  std::string emailAddress{};
  std::string localServer{};
  std::optional<int> localPort{};
  std::string remoteServer{};
  std::optional<int> remotePort{};
  std::string properNames{};
  std::string emailDesignates{};

  modAccounts::AccountCells Cells(int64_t key) const {
    const auto number = [](const std::optional<int>& n) { return n ? std::to_string(*n) : std::string(); };
    return {std::to_string(key),  description, StatusCell(status), std::to_string(static_cast<int32_t>(type)),
            emailAddress,          localServer, number(localPort),    remoteServer,
            number(remotePort),    properNames, emailDesignates};
  }
};

// Stores a new account as the account list's save does; its key, or nullopt when it failed.
inline std::optional<int64_t> AddAccount(const Account& account) { return modAccounts::InsertAccount(account.Cells(0)); }

// Writes the account over the stored row of `key`.
inline bool UpdateAccount(int64_t key, const Account& account) { return modAccounts::UpdateAccount(account.Cells(key)); }

// Changes the cells of the stored account of `key` as the account list's save does; false
// when no account has that key.
inline bool ChangeAccount(int64_t key, const std::function<void(modAccounts::AccountCells&)>& change) {
  for (auto cells : modAccounts::LoadAccounts()) {
    if (modAccounts::ParseKey(cells[modAccounts::kKey]) != key) continue;
    change(cells);
    return modAccounts::UpdateAccount(cells);
  }
  return false;
}

// For ChangeAccount: the account no longer enabled.
inline void Disable(modAccounts::AccountCells& cells) { cells[modAccounts::kEnabled] = StatusCell(AccountStatus::kDisabled); }

// Removes every stored account.
inline bool RemoveAccounts() {
  bool removed = true;
  for (const auto& cells : modAccounts::LoadAccounts()) removed = modAccounts::DeleteAccount(cells[modAccounts::kKey]) && removed;
  return removed;
}

}  // namespace rows
