/*
 * Tests the types of a call's arguments without converting them, so that a method can refuse a
 * call before it reads a value, and turns values into C++ strings and integers.
 */
#include "tidewell/utils/arguments.h"

namespace tidewell {

bool is_kind(const Napi::Value& value, ArgKind kind) {
  if (value.IsEmpty()) return kind == ArgKind::optional_string;
  switch (kind) {
    case ArgKind::string:
      return value.IsString();
    case ArgKind::number:
      return value.IsNumber();
    case ArgKind::function:
      return value.IsFunction();
    case ArgKind::object:
      return value.Type() == napi_object || value.Type() == napi_function;
    case ArgKind::array:
      return value.IsArray();
    case ArgKind::optional_string:
      return value.IsUndefined() || value.IsString();
  }
  // Reached only by a kind outside the enumerators, since each listed case returns.
  return false;
}

bool check_arguments(const Napi::CallbackInfo& info, std::size_t at_least, std::initializer_list<ArgKind> kinds) {
  // at_least may be smaller than the number of kinds: with 1 and {string, optional_string}, a call
  // with one string passes, because info[1] reads as undefined.
  if (info.Length() < at_least) return false;
  std::size_t position = 0;
  for (ArgKind kind : kinds) {
    if (!is_kind(info[position], kind)) return false;
    ++position;
  }
  return true;
}

std::string get_string_or_empty(const Napi::Value& value) {
  if (value.IsEmpty() || !value.IsString()) return {};
  return value.As<Napi::String>().Utf8Value();
}

int64_t number_to_int64(const Napi::Value& value) { return value.As<Napi::Number>().Int64Value(); }

int64_t coerce_to_int64(const Napi::Value& value) {
  if (value.IsEmpty()) return 0;
  return value.ToNumber().Int64Value();
}

}  // namespace tidewell
