#pragma once
// Small text rules shared by both HTTP clients and the token manager.

#include <string>
#include <utility>

namespace tidewell {

// ASCII lower case (other bytes unchanged).
std::string to_lower(std::string text);

// Whether a header name or value holds CR, LF or NUL: such a header is refused, never sent.
bool has_forbidden_header_char(const std::string& text);
bool has_forbidden_header_char(const std::pair<std::string, std::string>& header);

// Standard Base64 with "=" padding.
std::string base64_encode(const unsigned char* data, size_t size);
inline std::string base64_encode(const std::string& bytes) {
  return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace tidewell
