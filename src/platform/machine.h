#pragma once
// Facts about the machine, and the process helpers that have nothing to do on this platform.
// Every function here is safe on any thread, takes no lock and never throws.
#include <string>
#include <vector>

namespace tidewell::platform {

// The machine's serial number: the first non-empty of /sys/class/dmi/id/product_serial,
// /sys/class/dmi/id/product_uuid and /etc/machine-id (trimmed), else "".
std::string get_device_serial_number();
// The same, with every path taken below `root` (tests use a fixture tree).
std::string get_device_serial_number(const std::string& root);

// 0, 0 and false: nothing to do on this platform.
int run_as_admin(const std::string& exe_path, const std::string& cwd, const std::vector<std::string>& args);
int create_process(const std::string& exe_path, const std::string& cwd, const std::vector<std::string>& args);
bool check_after_app_exec(const std::string& path, bool flag);

}  // namespace tidewell::platform
