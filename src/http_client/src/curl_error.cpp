/*
 * Builds the JSON error record of a finished request, with a fixed key for each part that is
 * present, and turns it into text on demand.
 */
#include "http_client/src/curl_error.h"

namespace tidewell {

using nlohmann::json;

const char* CurlError::type_name(Error_type type) {
  switch (type) {
    case network_error: return "network_error";
    case server_error: return "server_error";
    case user_canceled: return "user_canceled";
    // no_error lands here too, so the record of a successful request carries
    // "type":"unknown_error".
    default: return "unknown_error";
  }
}

CurlError::CurlError(Error_type type, const std::string& url, const std::string& body, bool body_is_json)
    : error_type(type), error(json::object()) {
  error["type"] = type_name(type);
  if (!url.empty()) error["url"] = url;
  if (body.empty()) return;
  if (body_is_json) {
    // The last argument turns exceptions off: malformed text comes back as a discarded value,
    // which is tested below instead of caught.
    json parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded()) {
      error["response"] = json{{"error", "json parse failed"}};
    } else {
      error["response"] = std::move(parsed);
    }
  } else {
    error["response"] = json{{"error", "non-json response"}, {"raw_response", body}};
  }
}

std::string CurlError::get_error_msg() const {
  // A server text that is not valid UTF-8 must still give an error text: bad bytes are replaced.
  return error.dump(-1, ' ', false, json::error_handler_t::replace);
}

void CurlError::set_error_body(const std::string& body) {
  error["response"] = json{{"error", "non-json response"}, {"raw_response", body}};
}

}  // namespace tidewell
