#pragma once
// Internationalised domain names (libidn2): the ASCII form that DNS and SMTP carry.
#include <string>

namespace platform {

// The ASCII form of a domain name given in UTF-8 ("bücher.example" -> "xn--bcher-kva.example"),
// as IDNA 2008 with the UTS #46 mapping writes it; a name that is ASCII already comes back
// unchanged. A name that IDNA 2008 disallows but the older, transitional mapping admits (a
// symbol: "☃.example" is "xn--n3h.example") is converted as registrars did then; the others
// keep their current form ("faß.de" is "xn--fa-hia.de", not the transitional "fass.de"). ""
// when the name has no such form (bytes that are not UTF-8, characters that no domain may hold).
std::string DomainToAscii(const std::string& utf8);

}  // namespace platform
