#include "platform/Idna.h"

#include <idn2.h>

namespace platform {

std::string DomainToAscii(const std::string& utf8) {
  bool ascii = true;
  for (const char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return utf8;
  char* out = nullptr;
  // Non-transitional first (the standard's current processing); names that only the older,
  // transitional mapping admits are taken as registrars did then.
  int rc = idn2_to_ascii_8z(utf8.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc == IDN2_DISALLOWED) rc = idn2_to_ascii_8z(utf8.c_str(), &out, IDN2_NFC_INPUT | IDN2_TRANSITIONAL);
  std::string result = rc == IDN2_OK && out != nullptr ? std::string(out) : std::string();
  idn2_free(out);
  return result;
}

}  // namespace platform
