/*
 * Reads an identifier of the machine from a short list of system files, taking the first that
 * yields text. The process helpers below it ignore their arguments and return fixed values without
 * starting anything.
 */
#include "platform/machine.h"

#include <fstream>

namespace tidewell::platform {
namespace {

// First line of a file with surrounding white space removed; "" when it cannot be read.
std::string first_line_trimmed(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::string line;
  std::getline(in, line);
  const char* blanks = " \t\r\n\v\f";
  const auto begin = line.find_first_not_of(blanks);
  // A blank first line counts as no value, so the caller's loop moves on to the next file.
  if (begin == std::string::npos) return "";
  const auto end = line.find_last_not_of(blanks);
  return line.substr(begin, end - begin + 1);
}

}  // namespace

std::string get_device_serial_number() { return get_device_serial_number(""); }

std::string get_device_serial_number(const std::string& root) {
  for (const char* file : {"/sys/class/dmi/id/product_serial", "/sys/class/dmi/id/product_uuid", "/etc/machine-id"}) {
    // The paths are joined as plain text: "" leaves them absolute, and "/tmp/tree" gives
    // "/tmp/tree/etc/machine-id".
    std::string value = first_line_trimmed(root + file);
    if (!value.empty()) return value;
  }
  return "";
}

int run_as_admin(const std::string&, const std::string&, const std::vector<std::string>&) { return 0; }

int create_process(const std::string&, const std::string&, const std::vector<std::string>&) { return 0; }

bool check_after_app_exec(const std::string&, bool) { return false; }

}  // namespace tidewell::platform
