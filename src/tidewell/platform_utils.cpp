/*
 * Adapts platform functions to JavaScript and gathers them in one object. An adapter checks and
 * converts its arguments, calls the platform function on the calling thread and wraps the plain
 * result as a JavaScript value; wrong arguments end in a TypeError before the platform is touched.
 * The drive list is the exception, since its function comes from the binding that works in the
 * background. A separate C entry point gives native callers the data folder without a JavaScript
 * environment.
 */
#include "tidewell/platform_utils.h"

#include <string>
#include <vector>

#include "platform/app_paths.h"
#include "platform/machine.h"
#include "tidewell/drive_list_binding.h"

namespace tidewell {

using platform::check_after_app_exec;
using platform::create_process;
using platform::get_app_name;
using platform::get_appdata_path;
using platform::get_device_serial_number;
using platform::run_as_admin;
namespace {

constexpr const char* kProcessUsage = "(string exe_path, string cwd, array[string] args) expected";
constexpr const char* kCheckAfterAppExecUsage = "(string path, [boolean flag]) expected";

Napi::Value get_appdata_path_js(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), get_appdata_path());
}

Napi::Value get_app_name_js(const Napi::CallbackInfo& info) { return Napi::String::New(info.Env(), get_app_name()); }

Napi::Value get_device_serial_number_js(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), get_device_serial_number());
}

// Checks (string, string, array) and converts the three arguments.
void process_arguments(const Napi::CallbackInfo& info, std::string* exe_path, std::string* cwd,
                       std::vector<std::string>* args) {
  // Only the outer shape is tested: the array's elements may be of any type, and arguments after
  // the third are ignored.
  if (info.Length() < 3 || !info[0].IsString() || !info[1].IsString() || !info[2].IsArray()) {
    throw Napi::TypeError::New(info.Env(), kProcessUsage);
  }
  const Napi::Array array = info[2].As<Napi::Array>();
  // Elements are converted as JavaScript's String() would convert them, so [1, true] becomes "1"
  // and "true". The order is kept, and an empty array leaves args empty.
  for (uint32_t i = 0; i < array.Length(); ++i) args->push_back(array.Get(i).ToString().Utf8Value());
  *exe_path = info[0].As<Napi::String>().Utf8Value();
  *cwd = info[1].As<Napi::String>().Utf8Value();
}

Napi::Value run_as_admin_js(const Napi::CallbackInfo& info) {
  std::string exe_path, cwd;
  std::vector<std::string> args;
  process_arguments(info, &exe_path, &cwd, &args);
  return Napi::Number::New(info.Env(), run_as_admin(exe_path, cwd, args));
}

Napi::Value create_process_js(const Napi::CallbackInfo& info) {
  std::string exe_path, cwd;
  std::vector<std::string> args;
  process_arguments(info, &exe_path, &cwd, &args);
  return Napi::Number::New(info.Env(), create_process(exe_path, cwd, args));
}

Napi::Value check_after_app_exec_js(const Napi::CallbackInfo& info) {
  if (info.Length() < 1 || !info[0].IsString()) throw Napi::TypeError::New(info.Env(), kCheckAfterAppExecUsage);
  const std::string path = info[0].As<Napi::String>().Utf8Value();
  // The flag goes by JavaScript truthiness: absent, 0 or "" gives false, while a non-empty string,
  // even "false", gives true.
  const bool flag = info.Length() > 1 && info[1].ToBoolean().Value();
  return Napi::Boolean::New(info.Env(), check_after_app_exec(path, flag));
}

}  // namespace

// Each call makes a new object with new functions, so nothing is shared between environments.
Napi::Object generate_utils_function_define(Napi::Env env) {
  Napi::Object utils = Napi::Object::New(env);
  utils.Set("getAppdataPath", Napi::Function::New(env, get_appdata_path_js));
  utils.Set("getAppName", Napi::Function::New(env, get_app_name_js));
  utils.Set("getDeviceSerialNumber", Napi::Function::New(env, get_device_serial_number_js));
  utils.Set("runAsAdmin", Napi::Function::New(env, run_as_admin_js));
  utils.Set("createProcess", Napi::Function::New(env, create_process_js));
  utils.Set("checkAfterAppExec", Napi::Function::New(env, check_after_app_exec_js));
  utils.Set("getDriveList", Napi::Function::New(env, get_drive_list));
  return utils;
}

}  // namespace tidewell

extern "C" int get_appdata_path_native(char* buffer, int* length) {
  return tidewell::platform::copy_appdata_path(buffer, length);
}
