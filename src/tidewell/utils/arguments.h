#pragma once
// Argument checks and conversions shared by the JavaScript classes and the Utils object.
//
// A kind is the type the runtime reports for a value: a numeric string, a BigInt or a Number
// object is not a number; an array and a function are objects. An argument beyond the call's
// argument count reads as undefined. JavaScript thread only.
#include <napi.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

namespace tidewell {

enum class ArgKind {
  string,           // a string primitive
  number,           // a number primitive
  function,         // a function
  object,           // an object, an array or a function
  array,            // an array
  optional_string,  // undefined (or absent) or a string
};

// Whether `value` is of `kind`.
bool is_kind(const Napi::Value& value, ArgKind kind);

// Whether the call has at least `at_least` arguments and the argument at each position i is of
// kinds[i]. Positions after the listed kinds are not examined.
bool check_arguments(const Napi::CallbackInfo& info, std::size_t at_least, std::initializer_list<ArgKind> kinds);

// The UTF-8 text of a string; "" for anything else.
std::string get_string_or_empty(const Napi::Value& value);

// A number as a signed 64-bit integer: fractions truncated toward zero, NaN and the
// infinities 0. Only for values already checked to be numbers.
int64_t number_to_int64(const Napi::Value& value);

// Any value converted the way JavaScript's Number() does (undefined gives NaN, null 0, a
// numeric string its number), then as number_to_int64. Throws Napi::Error when the
// conversion throws in JavaScript (a symbol, a throwing valueOf).
int64_t coerce_to_int64(const Napi::Value& value);

}  // namespace tidewell
