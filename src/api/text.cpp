/*
 * Byte-level text helpers that do not depend on the locale: lower-casing, the header character
 * check and Base64 encoding.
 */
#include "api/text.h"

#include <cstdint>

namespace tidewell {

std::string to_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool has_forbidden_header_char(const std::string& text) {
  // The explicit length 3 keeps the NUL in the set; built from the literal alone, the string would
  // end before it.
  return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool has_forbidden_header_char(const std::pair<std::string, std::string>& header) {
  return has_forbidden_header_char(header.first) || has_forbidden_header_char(header.second);
}

std::string base64_encode(const unsigned char* data, size_t size) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: size 4 gives (4 + 2) / 3 * 4 = 8.
  out.reserve((size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Packs three bytes into 24 bits, which are then read as four 6-bit indexes: "Man" becomes
    // "TWFu".
    const uint32_t triple = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[(triple >> 18) & 0x3f];
    out += kAlphabet[(triple >> 12) & 0x3f];
    out += kAlphabet[(triple >> 6) & 0x3f];
    out += kAlphabet[triple & 0x3f];
  }
  const size_t rest = size - i;
  if (rest > 0) {
    // One or two bytes are left, and the second is read only if it exists: "M" becomes "TQ==" and
    // "Ma" becomes "TWE=".
    const uint32_t triple = (uint32_t{data[i]} << 16) | (rest == 2 ? uint32_t{data[i + 1]} << 8 : 0);
    out += kAlphabet[(triple >> 18) & 0x3f];
    out += kAlphabet[(triple >> 12) & 0x3f];
    out += rest == 2 ? kAlphabet[(triple >> 6) & 0x3f] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tidewell
