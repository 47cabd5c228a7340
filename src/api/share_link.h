#pragma once
// The share-link verification code that both service clients send as
// "Share-Link-Verification-Code": lower-case hex MD5 of the auth token, the share-link salt
// and the share-link token, in that order.
#include <string>

namespace tidewell {

// The 14-byte share-link salt, the same for the whole process. It is a setting: the
// environment variable TIDEWELL_SHARE_LINK_SALT (exactly 14 bytes) replaces the default value;
// it is read once, on first use, and never logged or sent.
const std::string& share_link_salt();

// MD5(auth_token, salt, share_token) as 32 lower-case hex digits.
std::string share_link_verification_code(const std::string& auth_token, const std::string& share_token);

}  // namespace tidewell
