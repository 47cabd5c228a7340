/*
 * Turns JSON values, addresses and bodies into text fit for a log line. A body that parses as JSON
 * goes from body_for_log through json_for_log and mask_json_for_log to the recursive masked, which
 * builds a new value and leaves its input unchanged. The masking and key rules are plain functions
 * that callers can also use on single headers or addresses.
 */
#include "api/log_mask.h"

#include <fmt/format.h>

#include "api/text.h"

namespace tidewell {
namespace {

bool starts_with_address(const std::string& text) {
  const std::string head = to_lower(text.substr(0, 8));
  return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

// Compares the whole key, where is_secret_key looks for a word anywhere inside it.
bool is_extra_key(const std::string& key, std::initializer_list<const char*> extra) {
  if (extra.size() == 0) return false;
  const std::string lower = to_lower(key);
  for (const char* name : extra) {
    if (lower == to_lower(name)) return true;
  }
  return false;
}

// The secret flag is handed down to everything below a secret key, so {"auth":{"id":12}} logs id
// as "1**2" although "id" itself names no secret.
nlohmann::json masked(const nlohmann::json& value, bool secret, std::initializer_list<const char*> extra) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
      const bool key_secret = secret || is_secret_key(it.key()) || is_extra_key(it.key(), extra);
      out[it.key()] = masked(it.value(), key_secret, extra);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(masked(item, secret, extra));
    return out;
  }
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (secret) return mask_secret(text);
    if (starts_with_address(text)) return strip_url_query(text);
    return value;
  }
  // Numbers and booleans are masked by their JSON text, so true becomes "t**e"; null stays null
  // and shows that no value was there.
  if (secret && !value.is_null()) return mask_secret(value.dump());
  return value;
}

}  // namespace

std::string mask_secret(const std::string& value) {
  if (value.empty()) return "empty";
  // The two stars are fixed and so hide the length; a value of one character shows it twice, "a"
  // giving "a**a".
  return fmt::format("{}**{}", value.front(), value.back());
}

bool is_secret_key(const std::string& key) {
  const std::string lower = to_lower(key);
  // A match anywhere in the key counts, so "author" is masked too because it holds "auth".
  for (const char* word : {"token", "auth", "password", "cookie", "verification", "_pw"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string strip_url_query(const std::string& url) {
  const auto cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

nlohmann::json mask_json_for_log(const nlohmann::json& value, std::initializer_list<const char*> extra_secret_keys) {
  return masked(value, false, extra_secret_keys);
}

std::string json_for_log(const nlohmann::json& value, std::initializer_list<const char*> extra_secret_keys) {
  // The replace handler matters here: by default dump throws on invalid UTF-8, and a log line
  // would then end the caller's work.
  return mask_json_for_log(value, extra_secret_keys).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string body_for_log(const std::string& body, bool keep_non_json) {
  if (body.empty()) return body;
  // The false argument makes a syntax error come back as a discarded value instead of an
  // exception.
  const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) return json_for_log(parsed);
  if (keep_non_json) return body;
  return fmt::format("<{} bytes not shown>", body.size());
}

}  // namespace tidewell
