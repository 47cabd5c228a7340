#pragma once
// The JavaScript object "Utils": facts about the machine and the application, three process
// helpers that have nothing to do on this platform, and getDriveList.
#include <napi.h>

namespace tidewell {

// The object with getAppdataPath, getAppName, getDeviceSerialNumber, runAsAdmin, createProcess,
// checkAfterAppExec and getDriveList, in this order.
Napi::Object generate_utils_function_define(Napi::Env env);

}  // namespace tidewell

// The application data folder for native callers outside JavaScript, exported under this plain
// name: tidewell::platform::copy_appdata_path (buffer without a terminating NUL; -1 and the
// needed length in *length when the buffer is too small).
extern "C" __attribute__((visibility("default"))) int get_appdata_path_native(char* buffer, int* length);
