#pragma once
// What the logs may show of requests and answers: secrets masked, addresses without their query.
// One rule for every client: a header, query or JSON key whose name contains "token", "auth",
// "password", "cookie", "verification" or "_pw" (any case) names a secret, at any depth of a JSON
// value ("share_link_pw" among them).

#include <initializer_list>
#include <string>

#include <nlohmann/json.hpp>

namespace tidewell {

// "empty" for an empty value, else its first character, "**" and its last.
std::string mask_secret(const std::string& value);

// Whether a header, query or JSON key names a secret.
bool is_secret_key(const std::string& key);

// An address without its query part and fragment.
std::string strip_url_query(const std::string& url);

// A JSON value with every value under a secret key masked (strings directly, other values by
// their JSON text) and every address it holds without its query. `extra_secret_keys` names
// further keys (exact, any case) whose whole value is secret for one caller.
nlohmann::json mask_json_for_log(const nlohmann::json& value,
                                 std::initializer_list<const char*> extra_secret_keys = {});

// A body for a log line: JSON masked and compact; other text as it is when `keep_non_json`, else
// "<N bytes not shown>".
std::string body_for_log(const std::string& body, bool keep_non_json);

// mask_json_for_log as compact text (invalid UTF-8 replaced).
std::string json_for_log(const nlohmann::json& value, std::initializer_list<const char*> extra_secret_keys = {});

}  // namespace tidewell
