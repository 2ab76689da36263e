#pragma once
// The address book: vCard files (RFC 6350, also the older 3.0 and 2.1 forms), either one .vcf
// file or a folder of them (one file per contact, or collections in subfolders, as contact
// sync tools keep them). Only what the friends import needs is read: every card and the
// e-mail addresses of each, in order.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace modVCard {

struct Card {
  std::vector<std::string> emails;  // EMAIL values, unescaped, in the card's order
};

// BRISKO_ADDRESS_BOOK when set, else "Brisko/contacts" in the Application Support folder
// ($XDG_DATA_HOME, default ~/.local/share); empty when there is no such folder.
std::filesystem::path AddressBookLocation();

// The cards of a vCard text in order; folded lines are joined and values unescaped.
std::vector<Card> ParseVCards(std::string_view text);

// Reads a .vcf file, or every .vcf file below a folder in path order. Nullopt, with the reason
// in `error`, when the location is missing or a file cannot be read.
std::optional<std::vector<Card>> ReadAddressBook(const std::filesystem::path& location, std::string* error);

}  // namespace modVCard
