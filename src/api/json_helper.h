#pragma once
// Small JSON helpers shared across tidewell: a typed read of one key with a default, and a
// parse that never throws.
#include <nlohmann/json.hpp>

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "api/logging.h"

namespace tidewell {

using json = nlohmann::json;

// The member `key` of `value` converted to T. A value that is not an object gives the default
// and the error line "{} is not object"; a missing key gives the default silently; a member
// that does not convert gives the default and an error line with the conversion's text.
template <typename T>
T get_json_value(const json& value, std::string&& key, T default_value) {
  try {
    if (!value.is_object()) {
      LOG_ERROR("{} is not object", value.dump(-1, ' ', false, json::error_handler_t::replace));
      return default_value;
    }
    const auto it = value.find(key);
    if (it == value.end()) return default_value;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // Integers are read from JSON numbers only (a floating value is truncated toward zero);
      // a boolean is not a number here, whatever the integer type.
      using Number = std::conditional_t<std::is_signed_v<T>, json::number_integer_t,
                                        json::number_unsigned_t>;
      return static_cast<T>(it->template get<Number>());
    } else {
      return it->template get<T>();
    }
  } catch (const std::exception& e) {
    LOG_ERROR(std::string(e.what()));
    return default_value;
  }
}

// Parses the whole of `text` into `out`. A null or empty text returns false without touching
// `out`; a syntax error (trailing characters included) logs "illegal json string : {}" and
// returns false. Never throws.
inline bool json_safe_parse(const char* text, json& out) {
  if (text == nullptr || *text == '\0') return false;
  try {
    out = json::parse(text, nullptr, false, false);
  } catch (...) {
    out = json(json::value_t::discarded);
  }
  if (out.is_discarded()) {
    LOG_ERROR("illegal json string : {}", text);
    return false;
  }
  return true;
}

}  // namespace tidewell
