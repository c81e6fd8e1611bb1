/*
 * Computes the lower-case hex SHA-1 of a script's text once, when the Script is built, so both the
 * text and its digest can be read later without hashing again.
 */
#include "redis/script.h"

#include <openssl/evp.h>

#include "base/result.h"

namespace nesko::redis {

std::string sha1_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len != 20) {
    fatal("redis::sha1_hex: OpenSSL SHA-1 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Hashes text_, not the moved-from parameter; this works because text_ is declared before sha1_
// and so is initialized first.
Script::Script(std::string text) : text_(std::move(text)), sha1_(sha1_hex(text_)) {}

}  // namespace nesko::redis
