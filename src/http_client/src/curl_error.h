#pragma once
// The result record every completion callback of the asynchronous client receives.
#include <nlohmann/json.hpp>

#include <string>

#include "http_client/src/http_types.h"

namespace tidewell {

class CurlError {
 public:
  CurlError() : CurlError(no_error, "", "", false) {}
  // "type" from the error type; "url" only when `url` is not empty (give it without its query);
  // "response" only when `body` is not empty: the parsed body when `body_is_json` and it parses,
  // {"error":"json parse failed"} when it does not, {"error":"non-json response","raw_response":body}
  // when the body is not meant as JSON.
  CurlError(Error_type type, const std::string& url, const std::string& body, bool body_is_json);

  // The compact JSON text (keys ascending, no spaces). Bytes that are not valid UTF-8 are replaced.
  std::string get_error_msg() const;
  // "response" becomes {"error":"non-json response","raw_response":body}; the type is unchanged.
  void set_error_body(const std::string& body);

  // The JSON "type" written for an error type.
  static const char* type_name(Error_type type);

  Error_type error_type = no_error;
  nlohmann::json error;
};

}  // namespace tidewell
