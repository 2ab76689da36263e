#include "platform/Base64.h"

#include <openssl/evp.h>

#include <climits>

namespace platform {

std::string Base64Line(std::string_view bytes) {
  std::string line;
  // EVP_EncodeBlock takes an int length: longer input goes in pieces of whole 3-byte groups.
  constexpr size_t kPiece = (INT_MAX / 4) / 3 * 3;
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, kPiece);
    const size_t at = line.size();
    line.resize(at + 4 * ((piece.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(line.data() + at),
                                  reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(piece.size()));
    line.resize(at + (n < 0 ? 0 : static_cast<size_t>(n)));
    bytes.remove_prefix(piece.size());
  }
  return line;
}

}  // namespace platform
