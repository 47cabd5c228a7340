/*
 * Computes the share-link verification code. The salt is settled on first use, from the
 * environment or the built-in default, and is then the same for each code. The auth token, salt
 * and share token run through one MD5 context, and the digest leaves as hex text.
 */
#include "api/share_link.h"

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "api/hex.h"

namespace tidewell {
namespace {

constexpr std::size_t kSaltSize = 14;
constexpr char kSaltVariable[] = "TIDEWELL_SHARE_LINK_SALT";

// The default salt, kept scrambled so it does not stand in the binary as plain text.
constexpr std::array<unsigned char, kSaltSize> kScrambledDefault = {
    't' ^ 0x5a, 'i' ^ 0x5a, 'd' ^ 0x5a, 'e' ^ 0x5a, 'w' ^ 0x5a, 'e' ^ 0x5a, 'l' ^ 0x5a,
    'l' ^ 0x5a, '#' ^ 0x5a, 's' ^ 0x5a, 'a' ^ 0x5a, 'l' ^ 0x5a, 't' ^ 0x5a, '!' ^ 0x5a};

}  // namespace

const std::string& share_link_salt() {
  // The string is never freed, so the returned reference stays valid even while static objects are
  // destroyed at exit. Initialization of a local static is thread-safe, so concurrent first calls
  // get the same salt.
  static const auto& salt = *new std::string([] {
    const char* configured = std::getenv(kSaltVariable);
    // A variable that is unset or has any other length falls through to the default without a
    // message.
    if (configured != nullptr && std::char_traits<char>::length(configured) == kSaltSize) {
      return std::string(configured, kSaltSize);
    }
    std::string value;
    value.reserve(kSaltSize);
    // XOR with the same byte a second time restores the original character.
    for (unsigned char byte : kScrambledDefault) value.push_back(static_cast<char>(byte ^ 0x5a));
    return value;
  }());
  return salt;
}

std::string share_link_verification_code(const std::string& auth_token, const std::string& share_token) {
  // The smart pointer frees the context on the throwing path as well.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const std::string& salt = share_link_salt();
  // The three updates hash the plain concatenation with no separator, so their order is part of
  // the result. The chain stops at the first step that fails.
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), auth_token.data(), auth_token.size()) != 1 ||
      EVP_DigestUpdate(context.get(), salt.data(), salt.size()) != 1 ||
      EVP_DigestUpdate(context.get(), share_token.data(), share_token.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw std::runtime_error("MD5 digest failed");
  }
  return to_lower_hex(digest, length);
}

}  // namespace tidewell
