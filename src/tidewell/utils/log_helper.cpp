/*
 * Turns JavaScript values into bounded text with secrets masked, and writes it as the entry and
 * exit lines of a method. A Renderer serves one line: value() guards against errors, render()
 * picks the form by type, and object() calls value() again for each property, passing the secret
 * flag and the depth down. All of them append to one buffer; once it is over its limit nothing
 * more is read, and take() makes the final cut.
 */
#include "tidewell/utils/log_helper.h"

#include <algorithm>
#include <exception>

#include <nlohmann/json.hpp>

#include "api/logging.h"
#include "api/log_mask.h"

namespace tidewell {
namespace {

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence, giving its full length.
std::string cut(const std::string& text, std::size_t limit) { return logging::bounded(text, limit); }

// Strings from JavaScript may be of any size: only the part a log line can hold is copied out.
// `size` receives the full UTF-8 length.
std::string read_prefix(const Napi::String& value, std::size_t limit, std::size_t& size) {
  napi_env env = value.Env();
  size = 0;
  // A null buffer asks for the length alone; the text is copied by the second call.
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &size) != napi_ok) return {};
  // The extra byte is for the terminator the engine writes, and resize drops it again. With a
  // limit of 4, a 10-byte string gets a 5-byte buffer, yields at most 4 bytes and reports size 10.
  std::string out(std::min(size, limit) + 1, '\0');
  std::size_t copied = 0;
  if (napi_get_value_string_utf8(env, value, out.data(), out.size(), &copied) != napi_ok) return {};
  out.resize(copied);
  return out;
}

// A JavaScript string as a log line shows it: the value masked when it is a secret; JSON text
// (an object or array) with the values of its secret keys masked; anything longer than
// kMaxRenderString as its first bytes and its full length.
std::string render_string(const Napi::String& value, bool secret) {
  // The whole string is read here because the mask shows its last character.
  if (secret) return mask_secret(value.Utf8Value());
  std::size_t size = 0;
  const std::string text = read_prefix(value, kMaxJsonInString, size);
  if (!text.empty() && (text.front() == '{' || text.front() == '[')) {
    // A prefix of JSON cannot be parsed, so its secrets could not be found and masked; none of it
    // is shown.
    if (size > text.size()) return fmt::format("<JSON text of {} bytes not shown>", size);
    // Parsing reports failure without throwing: text such as [note] is discarded here and goes on
    // as a plain string.
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_discarded()) return cut(json_for_log(parsed), kMaxRenderString);
  }
  if (size <= kMaxRenderString) return text;
  // Steps back over UTF-8 continuation bytes so that the cut falls before a whole character. If a
  // 3-byte character starts at byte 2047, byte 2048 is a continuation, end becomes 2047 and that
  // character is left out.
  std::size_t end = kMaxRenderString;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return fmt::format("{}...({} bytes)", text.substr(0, end), size);
}

class Renderer {
 public:
  explicit Renderer(Napi::Env env) : env_(env) {}

  // Catching here confines a failure to one value: its siblings and the rest of the line are still
  // rendered.
  void value(const Napi::Value& value, bool secret, int depth) {
    if (full()) return;
    try {
      render(value, secret, depth);
    } catch (const Napi::Error&) {
      // The error was taken off the environment when it was made; the call stays clean.
      out_ += "<unreadable>";
    } catch (const std::exception&) {
      out_ += "<unreadable>";
    }
  }

  void text(const std::string& piece) {
    if (!full()) out_ += piece;
  }

  std::string take() {
    if (out_.size() > kMaxRenderText) out_ = cut(out_, kMaxRenderText);
    return std::move(out_);
  }

 private:
  // The comparison is strict so that a text of exactly kMaxRenderText bytes is not taken for a cut
  // one. The piece that crosses the limit is added whole, and take() shortens the result.
  bool full() const { return out_.size() > kMaxRenderText; }

  void render(const Napi::Value& value, bool secret, int depth) {
    if (value.IsEmpty()) {
      out_ += "Undefined";
      return;
    }
    napi_valuetype type = value.Type();
    switch (type) {
      case napi_undefined:
        out_ += "Undefined";
        return;
      case napi_null:
        out_ += "Null";
        return;
      case napi_boolean:
        out_ += value.As<Napi::Boolean>().Value() ? "Boolean:true" : "Boolean:false";
        return;
      case napi_number:
        out_ += "Number:" + value.ToString().Utf8Value();
        return;
      case napi_string:
        out_ += "String:" + render_string(value.As<Napi::String>(), secret);
        return;
      case napi_symbol: {
        // String(symbol) is the one conversion of a symbol that does not throw.
        Napi::Value global_string = env_.Global().Get("String");
        // Stays empty when script has replaced the global String with something that is not a
        // function or returns no string; the line then shows "Symbol:" alone.
        std::string text;
        if (global_string.IsFunction()) {
          Napi::Value converted = global_string.As<Napi::Function>().Call({value});
          if (converted.IsString()) text = converted.As<Napi::String>().Utf8Value();
        }
        out_ += "Symbol:" + cut(std::move(text), kMaxRenderString);
        return;
      }
      // Arrays arrive here too, with their indexes as names: [7] gives "Object:{0:Number:7}".
      case napi_object:
        object(value.As<Napi::Object>(), secret, depth);
        return;
      case napi_function:
        out_ += "Function:" + cut(value.ToString().Utf8Value(), kMaxRenderString);
        return;
      case napi_external:
        out_ += "External:" + cut(value.ToString().Utf8Value(), kMaxRenderString);
        return;
      // A BigInt ends here, as it has no case of its own.
      default:
        out_ += "Unknown Type:" + std::to_string(static_cast<int>(type));
        return;
    }
  }

  void object(const Napi::Object& object, bool secret, int depth) {
    // Only the objects enclosing this one are compared, so an object that refers to itself is
    // stopped while one held by two sibling properties is rendered twice.
    for (const Napi::Object& seen : stack_) {
      if (seen.StrictEquals(object)) {
        out_ += "Object:{...}";
        return;
      }
    }
    // The outermost object has depth 0, so depths 0 to 7 are opened and an object at depth 8 is
    // shown as "{...}".
    if (depth >= kMaxRenderDepth) {
      out_ += "Object:{...}";
      return;
    }
    out_ += "Object:{";
    stack_.push_back(object);
    try {
      Napi::Array names = object.GetPropertyNames();
      const uint32_t count = names.Length();
      for (uint32_t i = 0; i < count && !full(); ++i) {
        if (i > 0) out_ += ",";
        // The first 100 properties are written; the one at index 100 becomes "..." and ends the
        // loop.
        if (i >= kMaxRenderProperties) {
          out_ += "...";
          break;
        }
        std::string name;
        try {
          name = names.Get(i).ToString().Utf8Value();
        } catch (const Napi::Error&) {
          out_ += "<unreadable>";
          continue;
        }
        out_ += cut(name, kMaxRenderString) + ":";
        // The flag is inherited: in {token:{a:"xyz"}} the string under "a" is masked although its
        // own name is harmless. The test and the lookup below use the full name; only the
        // displayed one is cut.
        bool secret_value = secret || is_secret_key(name);
        // Reading a property can run a getter that throws; catching it here lets the loop go on
        // with the next name.
        try {
          Napi::Value property = object.Get(name);
          value(property, secret_value, depth + 1);
        } catch (const Napi::Error&) {
          out_ += "<unreadable>";
        }
      }
    } catch (...) {
      // Both ways out must pop, or a later sibling that is the same object would be mistaken for a
      // cycle.
      stack_.pop_back();
      out_ += "<unreadable>}";
      return;
    }
    stack_.pop_back();
    out_ += "}";
  }

  Napi::Env env_;
  std::string out_;
  std::vector<Napi::Object> stack_;
};

}  // namespace

std::string to_string(const Napi::Value& value) {
  Renderer renderer(value.Env());
  renderer.value(value, false, 0);
  return renderer.take();
}

std::string to_string(const Napi::CallbackInfo& info, const std::vector<std::size_t>& token_positions) {
  Renderer renderer(info.Env());
  renderer.text("Callback:Args[");
  for (std::size_t i = 0; i < info.Length(); ++i) {
    if (i > 0) renderer.text(",");
    bool token = false;
    // Positions count from 0, and one beyond the arguments given has no effect.
    for (std::size_t position : token_positions) token = token || position == i;
    renderer.value(info[i], token, 0);
  }
  renderer.text("]");
  return renderer.take();
}

void log_function_enter(void* object, const std::string& method, const Napi::CallbackInfo& info,
                        const std::vector<std::size_t>& token_positions) {
  LOG_INFO("{}.{}({})", fmt::ptr(object), method, to_string(info, token_positions));
}

// The reference returned is to the caller's own object, so it must be consumed in the same
// expression, as in a return statement; a reference kept to a temporary would dangle.
Napi::Value&& log_function_exit(void* object, const std::string& method, Napi::Value&& result,
                                bool result_is_token) {
  Renderer renderer(result.Env());
  renderer.value(result, result_is_token, 0);
  LOG_INFO("{}.{}(...) -> {}", fmt::ptr(object), method, renderer.take());
  return std::move(result);
}

}  // namespace tidewell
