// Entry of the Node-API module "corvane_addon": logging and the application name are set up,
// the engine logs its start-up facts, and the JavaScript classes and objects are exported.
// Nothing else happens at load time: no database, network client or thread exists until
// JavaScript constructs one of the classes.
#include <napi.h>
#include <uv.h>

#include <string>

#include "platform/app_paths.h"
#include "tidewell/platform_utils.h"
#include "tidewell/startup.h"
#include "tidewell/token_manager_wrapper.h"
#include "tidewell/transfer_manager_wrapper.h"
#include "transfer_manager/transfer_manager.h"

namespace tidewell {
namespace {

Napi::Object init_addon(Napi::Env env, Napi::Object exports) {
  std::string app_name = startup::get_app_name_from_config();
  if (app_name.empty()) app_name = platform::get_app_name();
  const std::string appdata = platform::get_appdata_path();
  std::string log_file;
  // Without a known data folder (no HOME, no passwd entry) nothing is written rather than a
  // folder made at the file-system root.
  if (!appdata.empty() && !app_name.empty()) {
    const std::string log_folder = appdata + "/" + app_name;
    log_file = log_folder + "/tidewell.log";
    // Private to this user; a log that cannot be made so is not written at all.
    if (!startup::prepare_log_file(log_folder, log_file)) log_file.clear();
  }
  const std::string base = startup::get_app_base_path();
  startup::configure_logging(log_file, startup::read_debug_switch(base), static_cast<long>(uv_os_getpid()));
  TransferManager::init();

  // Exported in this order: TokenManager, TransferManager, Utils.
  exports.Set("TokenManager", generate_token_manager_class_define(env));
  exports.Set("TransferManager", generate_transfer_manager_class_define(env));
  exports.Set("Utils", generate_utils_function_define(env));
  return exports;
}

}  // namespace
}  // namespace tidewell

namespace {

napi_value __napi_init_addon(napi_env env, napi_value exports) {
  return Napi::RegisterModule(env, exports, tidewell::init_addon);
}

// The module record, registered when the library image is loaded.
napi_module g_corvane_addon_module = {
    1,                      // nm_version
    0,                      // nm_flags
    __FILE__,               // nm_filename
    __napi_init_addon,      // nm_register_func
    "corvane_addon",        // nm_modname
    nullptr,                // nm_priv
    {nullptr, nullptr, nullptr, nullptr},
};

__attribute__((constructor)) void register_corvane_addon() { napi_module_register(&g_corvane_addon_module); }

}  // namespace
