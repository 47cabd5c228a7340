#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdio>

#include "api/share_link.h"

namespace {

TEST(ShareLink, SaltIsFourteenBytes) { EXPECT_EQ(tidewell::share_link_salt().size(), 14u); }

// The code is the MD5 of token, salt and share token, in that order, as lower-case hex.
TEST(ShareLink, VerificationCodeIsMd5OfTokenSaltAndShareToken) {
  struct Case { std::string auth, share; };
  for (const Case& c : {Case{"tok", "share"}, Case{"", "share"}, Case{"tok", ""}, Case{"", ""}}) {
    const std::string input = c.auth + tidewell::share_link_salt() + c.share;
    unsigned char digest[16];
    ASSERT_EQ(EVP_Digest(input.data(), input.size(), digest, nullptr, EVP_md5(), nullptr), 1);
    char expected[33];
    for (int i = 0; i < 16; ++i) std::snprintf(expected + 2 * i, 3, "%02x", digest[i]);
    EXPECT_EQ(tidewell::share_link_verification_code(c.auth, c.share), expected) << c.auth << "/" << c.share;
  }
}

}  // namespace
