#pragma once
// The Accounts table of "preferences.data" as the settings window's account list sees it:
// eleven text cells per account, in the list's column order. Writers hold the named lock
// "protectpreferences" from before their connection opens until after it closes.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modAccounts {

// List columns: key, description, enabled, type, e-mail address, local server, local port,
// remote server, remote port, proper names, e-mail designates.
constexpr int kColumnCount = 11;
using AccountCells = std::array<std::string, kColumnCount>;
enum Column {
  kKey = 0,
  kDescription,
  kEnabled,
  kType,
  kEmailAddress,
  kLocalServer,
  kLocalPort,
  kRemoteServer,
  kRemotePort,
  kProperNames,
  kEmailDesignates
};

// The stored `type` of an account (also the index of the settings window's type menu).
enum class AccountType : int32_t { Pop3 = 0, Pop3Tls = 1, Imap = 2, ImapTls = 3 };
constexpr bool IsTls(AccountType type) { return type == AccountType::Pop3Tls || type == AccountType::ImapTls; }

// The local port proposed to the first new account when no saved account has a higher one.
constexpr int32_t kFirstLocalPort = 2020;

// A key cell as an integer key; nullopt unless the whole text is a decimal integer.
std::optional<int64_t> ParseKey(std::string_view key);

// Every stored account, in the order the table gives them; empty when the query fails.
std::vector<AccountCells> LoadAccounts();

// Stores a new account under the next id (largest id plus one) and returns that id;
// nullopt, logged, when it could not be stored.
std::optional<int64_t> InsertAccount(const AccountCells& cells);

// Writes the account over the stored row of its key. False when the key is no integer or the
// statement fails; a key that no row holds writes nothing and is no failure.
bool UpdateAccount(const AccountCells& cells);

// Removes the stored row of a key at once; false when the key is no integer or it failed.
bool DeleteAccount(std::string_view key);

// The local port to propose to the first new account of a run: the largest saved local port
// plus one, at least kFirstLocalPort (also when the table cannot be read).
int32_t FirstProposedLocalPort();

}  // namespace modAccounts
