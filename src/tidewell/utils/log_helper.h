#pragma once
// Entry and exit lines of the JavaScript methods, and the type-tagged text form of JavaScript
// values they are written with. Secrets never reach the log in clear: a string is masked
// (first character, "**", last character; "empty") when it is the value of a property whose
// name names a secret (is_secret_key of api/log_mask.h: "token", "auth", "password", "cookie",
// "verification", "_pw", any case, at any depth), or an argument or result its method marks as
// a token.
//
// A string holding JSON text (an object or array, as "additionalInfo" does) renders as that
// JSON with the values of its secret keys masked; JSON text longer than kMaxJsonInString bytes
// is not shown at all, only its size.
//
// Rendering never throws and stays bounded: nesting deeper than kMaxRenderDepth, a cycle, more
// than kMaxRenderProperties properties of one object, a string longer than kMaxRenderString
// bytes (its first bytes, "..." and its full length; only those bytes are copied out of the
// engine) and a whole text longer than kMaxRenderText bytes are cut short with "...". A value
// that cannot be read (a throwing getter or proxy trap) renders as "<unreadable>".
// JavaScript thread only.
#include <napi.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tidewell {

inline constexpr int kMaxRenderDepth = 8;
inline constexpr std::size_t kMaxRenderProperties = 100;
inline constexpr std::size_t kMaxRenderString = 2048;
inline constexpr std::size_t kMaxRenderText = 16384;
inline constexpr std::size_t kMaxJsonInString = 65536;

// "Undefined", "Null", "Boolean:true", "Number:5", "String:x", "Symbol:Symbol(x)",
// "Object:{a:String:x,b:Number:1}", "Function:<source>", "External:...", "Unknown Type:<n>".
std::string to_string(const Napi::Value& value);
// "Callback:Args[" + the renderings of all arguments separated by "," + "]"; the arguments at
// `token_positions` render masked when they are strings.
std::string to_string(const Napi::CallbackInfo& info, const std::vector<std::size_t>& token_positions = {});

// INFO "{object}.{method}({arguments})".
void log_function_enter(void* object, const std::string& method, const Napi::CallbackInfo& info,
                        const std::vector<std::size_t>& token_positions = {});
// INFO "{object}.{method}(...) -> {result}"; hands `result` back so a method can return it.
Napi::Value&& log_function_exit(void* object, const std::string& method, Napi::Value&& result,
                                bool result_is_token = false);

}  // namespace tidewell
