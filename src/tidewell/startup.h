#pragma once
// Start-up of the module, without Node-API: the application name, the logging switch and the
// configuration of the process-wide logger with its roll-over into nine numbered copies.
// Only the JavaScript thread calls these (the roll-over handler excepted).
#include <cstddef>
#include <string>

namespace tidewell::startup {

// Size at which the log file is rolled over, and the number of numbered copies kept.
inline constexpr std::size_t kMaxLogFileSize = 52428800;
inline constexpr int kLogCopies = 9;

// The folder of the main executable without a trailing "/MacOS" (kept for bundles laid out that
// way); the executable's folder otherwise.
std::string get_app_base_path();
std::string app_base_path_from(const std::string& app_path);

// The value of "appNameEn" in one JSON5 application-name file; "" when the file cannot be read
// or yields no value.
std::string read_app_name_from_config(const std::string& path);

// The application name from the first application-name file under `base` that yields one
// ("{base}/resources/externals/{os}/common/config.json5", then
// "{base}/resources/externals/common/config.json5"); "" when none does or `base` is "".
std::string app_name_from_config_in(const std::string& base);
// The same for this process's base folder.
std::string get_app_name_from_config();

// Whether the logging switch file under `base` turns debug lines on: the first of
// "{base}/resources/externals/{os}/{arch}/add_ons/logging.conf" and
// "{base}/resources/add_ons/logging.conf" that opens decides, by its first line beginning
// with "DEBUG=" (on for exactly "1", "true" or "TRUE" after it).
bool read_debug_switch(const std::string& base);
// The decision for one switch file's text.
bool debug_switch_from_text(const std::string& text);

// Makes `folder` (mode 0700, missing parents too) and `file` in it (mode 0600), or narrows them
// to those modes when they exist, so that no other local user can read the log. False when the folder cannot be
// made or the file cannot be opened (a symbolic link at `file` is refused).
bool prepare_log_file(const std::string& folder, const std::string& file);

// Reconfigures every logger: the line layout with `pid`, debug lines on or off, the log file
// `log_file` rolled over at kMaxLogFileSize through rolloutHandler ("" writes no file).
void configure_logging(const std::string& log_file, bool debug_enabled, long pid);

}  // namespace tidewell::startup

// The pre-roll-out callback: keeps the full log as copy 1 ("<file>.1") after moving the
// older copies up by one; copy 9 is the oldest kept.
void rolloutHandler(const char* file_name, std::size_t size);
