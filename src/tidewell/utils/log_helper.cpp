#include "tidewell/utils/log_helper.h"

#include <exception>

#include "api/logging.h"
#include "api/log_mask.h"

namespace tidewell {
namespace {

// Cuts `text` to at most `limit` bytes without splitting a UTF-8 sequence.
std::string cut(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  text += "...";
  return text;
}

class Renderer {
 public:
  explicit Renderer(Napi::Env env) : env_(env) {}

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
    if (out_.size() > kMaxRenderText) out_ = cut(std::move(out_), kMaxRenderText);
    return std::move(out_);
  }

 private:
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
      case napi_string: {
        std::string text = value.As<Napi::String>().Utf8Value();
        out_ += "String:" + (secret ? mask_secret(text) : cut(std::move(text), kMaxRenderString));
        return;
      }
      case napi_symbol: {
        // String(symbol) is the one conversion of a symbol that does not throw.
        Napi::Value global_string = env_.Global().Get("String");
        std::string text;
        if (global_string.IsFunction()) {
          Napi::Value converted = global_string.As<Napi::Function>().Call({value});
          if (converted.IsString()) text = converted.As<Napi::String>().Utf8Value();
        }
        out_ += "Symbol:" + cut(std::move(text), kMaxRenderString);
        return;
      }
      case napi_object:
        object(value.As<Napi::Object>(), secret, depth);
        return;
      case napi_function:
        out_ += "Function:" + cut(value.ToString().Utf8Value(), kMaxRenderString);
        return;
      case napi_external:
        out_ += "External:" + cut(value.ToString().Utf8Value(), kMaxRenderString);
        return;
      default:
        out_ += "Unknown Type:" + std::to_string(static_cast<int>(type));
        return;
    }
  }

  void object(const Napi::Object& object, bool secret, int depth) {
    for (const Napi::Object& seen : stack_) {
      if (seen.StrictEquals(object)) {
        out_ += "Object:{...}";
        return;
      }
    }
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
        bool secret_value = secret || is_secret_key(name);
        try {
          Napi::Value property = object.Get(name);
          value(property, secret_value, depth + 1);
        } catch (const Napi::Error&) {
          out_ += "<unreadable>";
        }
      }
    } catch (...) {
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

Napi::Value&& log_function_exit(void* object, const std::string& method, Napi::Value&& result,
                                bool result_is_token) {
  Renderer renderer(result.Env());
  renderer.value(result, result_is_token, 0);
  LOG_INFO("{}.{}(...) -> {}", fmt::ptr(object), method, renderer.take());
  return std::move(result);
}

}  // namespace tidewell
