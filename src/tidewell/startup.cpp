/*
 * Finds the application name and the debug switch in files below a base folder, makes the log file
 * private and sets up Easylogging++ with its roll-over. The name lookup is a text scan: comments
 * are stripped first, then the key is searched for, and a failure at any step ends as an empty
 * string. The log file has to be prepared before logging is configured with it, because the modes
 * are set there. Later the logger itself calls the roll-over handler, which works on file names
 * alone.
 */
#include "tidewell/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "api/logging.h"
#include "platform/app_paths.h"

namespace tidewell::startup {
namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// JSON5 text without its "//" and "/* */" comments; string literals are copied whole.
std::string strip_comments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    char c = text[i];
    if (c == '"' || c == '\'') {
      out.push_back(c);
      ++i;
      while (i < n) {
        char d = text[i];
        // A backslash takes the next character along, so an escaped quote does not end the
        // literal: in "a\"//b" the slashes stay text.
        if (d == '\\' && i + 1 < n) {
          out.push_back(d);
          out.push_back(text[i + 1]);
          i += 2;
          continue;
        }
        out.push_back(d);
        ++i;
        if (d == c) break;
      }
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '/') {
      std::size_t end = text.find('\n', i + 2);
      // Stops on the newline rather than after it, so the line break still separates what stands
      // on either side. Without a newline the comment runs to the end of the text.
      i = end == std::string::npos ? n : end;
      continue;
    }
    if (c == '/' && i + 1 < n && text[i + 1] == '*') {
      std::size_t end = text.find("*/", i + 2);
      // Nothing is put in the comment's place, and an unclosed one drops the rest of the text.
      i = end == std::string::npos ? n : end + 2;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

std::string trim(const std::string& value) {
  std::size_t begin = 0;
  std::size_t end = value.size();
  while (begin < end && is_space(value[begin])) ++begin;
  while (end > begin && is_space(value[end - 1])) --end;
  return value.substr(begin, end - begin);
}

// Looks for the key in double quotes, then in single quotes, then bare, and takes the first hit of
// the first form found, at any nesting depth. If that hit fails a later test the result is empty;
// no other hit is tried.
std::string value_of_key(const std::string& text) {
  static const std::string key = "appNameEn";
  std::size_t start = std::string::npos;
  std::size_t found = text.find("\"" + key + "\"");
  if (found != std::string::npos) {
    // Points at the key's first letter, past the quote, so all three forms continue alike below.
    start = found + 1;
  } else if ((found = text.find("'" + key + "'")) != std::string::npos) {
    start = found + 1;
  } else if ((found = text.find(key)) != std::string::npos) {
    start = found;
  } else {
    return {};
  }
  if (start > 0) {
    char before = text[start - 1];
    // The bare search also hits inside longer names: in "myappNameEn" the character before the hit
    // is "y", which is refused.
    if (!(is_space(before) || before == '"' || before == '\'' || before == ',' || before == '{')) return {};
  }
  std::size_t i = start + key.size();
  const std::size_t n = text.size();
  while (i < n && (text[i] == '"' || text[i] == '\'')) ++i;
  while (i < n && is_space(text[i])) ++i;
  // A longer key such as appNameEnglish stops here, because "g" follows instead of a colon.
  if (i >= n || text[i] != ':') return {};
  ++i;
  while (i < n && is_space(text[i])) ++i;
  if (i >= n) return {};
  std::string value;
  // Decides how the value ends: a quoted one at the same quote, a bare one at white space, a comma
  // or a closing brace.
  char quote = text[i];
  if (quote == '"' || quote == '\'') {
    ++i;
    while (i < n && text[i] != quote) {
      if (text[i] == '\\' && i + 1 < n) {
        // An escape keeps just the character after the backslash: \" gives a quote, and \n gives
        // the letter n.
        value.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      value.push_back(text[i]);
      ++i;
    }
  } else {
    while (i < n && !is_space(text[i]) && text[i] != ',' && text[i] != '}') value.push_back(text[i++]);
  }
  // Blanks inside the quotes are trimmed too, so a value of spaces counts as empty and the caller
  // goes on to the next file.
  return trim(value);
}

bool read_file(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  // Failing to open leaves *out untouched; an empty file succeeds with empty text.
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  *out = buffer.str();
  return true;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string app_base_path_from(const std::string& app_path) {
  static const std::string suffix = "/MacOS";
  if (app_path.size() >= suffix.size() &&
      app_path.compare(app_path.size() - suffix.size(), suffix.size(), suffix) == 0) {
    // For example "/x/Contents/MacOS" becomes "/x/Contents".
    return app_path.substr(0, app_path.size() - suffix.size());
  }
  return app_path;
}

std::string get_app_base_path() { return app_base_path_from(platform::get_app_path()); }

std::string read_app_name_from_config(const std::string& path) {
  std::string text;
  if (!read_file(path, &text)) return {};
  return value_of_key(strip_comments(text));
}

std::string app_name_from_config_in(const std::string& base) {
  if (base.empty()) return {};
  std::string name = read_app_name_from_config(
      fmt::format("{}/resources/externals/{}/common/config.json5", base, platform::os_name()));
  if (!name.empty()) return name;
  return read_app_name_from_config(fmt::format("{}/resources/externals/common/config.json5", base));
}

std::string get_app_name_from_config() { return app_name_from_config_in(get_app_base_path()); }

bool debug_switch_from_text(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("DEBUG=", 0) != 0) continue;
    std::string rest = line.substr(6);
    // The comparison is exact, so a trailing space or carriage return leaves debug lines off.
    return rest == "1" || rest == "true" || rest == "TRUE";
  }
  return false;
}

bool read_debug_switch(const std::string& base) {
  std::string text;
  if (read_file(fmt::format("{}/resources/externals/{}/{}/add_ons/logging.conf", base, platform::os_name(),
                            platform::arch_name()),
                &text) ||
      read_file(base + "/resources/add_ons/logging.conf", &text)) {
    return debug_switch_from_text(text);
  }
  return false;
}

bool prepare_log_file(const std::string& folder, const std::string& file) {
  // Missing parents are made as private as the folder itself; existing ones are left as they are.
  for (std::size_t slash = folder.find('/', 1); slash != std::string::npos; slash = folder.find('/', slash + 1)) {
    // For "/a/b/c" this makes "/a", then "/a/b". The search starts at index 1 because the root
    // slash would give an empty name.
    const std::string parent = folder.substr(0, slash);
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  // mkdir leaves the mode of an existing folder alone, so the mode is set here in both cases.
  if (::chmod(folder.c_str(), 0700) != 0) return false;
  // Without O_TRUNC earlier log lines survive. The mode argument counts only when the file is
  // created, hence the fchmod below.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool narrowed = ::fchmod(fd, 0600) == 0;
  ::close(fd);
  return narrowed;
}

void configure_logging(const std::string& log_file, bool debug_enabled, long pid) {
  logging::configure_default_logger();
  // With this flag the library checks the file size at every log write.
  el::Loggers::addFlag(el::LoggingFlag::StrictLogFileSizeCheck);
  el::Configurations conf;
  conf.setGlobally(el::ConfigurationType::Format,
                   fmt::format("%datetime - {} - %thread - %level - %fbase [line:%line] - %msg", pid));
  conf.setGlobally(el::ConfigurationType::Enabled, "true");
  // Has to follow the global setting above, which writes the value for each level and would turn
  // debug back on.
  if (!debug_enabled) conf.set(el::Level::Debug, el::ConfigurationType::Enabled, "false");
  // The host's standard output belongs to the application, not to this log.
  conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
  if (log_file.empty()) {
    conf.setGlobally(el::ConfigurationType::ToFile, "false");
  } else {
    conf.setGlobally(el::ConfigurationType::ToFile, "true");
    conf.setGlobally(el::ConfigurationType::Filename, log_file);
    conf.setGlobally(el::ConfigurationType::MaxLogFileSize, std::to_string(kMaxLogFileSize));
  }
  el::Loggers::reconfigureAllLoggers(conf);
  el::Helpers::installPreRollOutCallback(rolloutHandler);
}

}  // namespace tidewell::startup

void rolloutHandler(const char* file_name, std::size_t /*size*/) {
  using tidewell::startup::kLogCopies;
  if (!file_name) return;
  const std::string base = file_name;
  auto copy = [&base](int n) { return base + "." + std::to_string(n); };
  int newest_existing = 0;
  for (int n = kLogCopies; n >= 1; --n) {
    if (tidewell::startup::exists(copy(n))) {
      newest_existing = n;
      break;
    }
  }
  // Works from the highest number down so that no copy is overwritten: with three copies, 3
  // becomes 4, 2 becomes 3, then 1 becomes 2. With nine, 9 becomes 10, which is removed at the
  // end.
  for (int n = newest_existing; n >= 1; --n) std::rename(copy(n).c_str(), copy(n + 1).c_str());
  {
    // The copy is as private as the log itself.
    const int fd = ::open(copy(1).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The descriptor only creates the file with its mode; the stream below reopens it by name, and
    // truncating keeps the mode.
    if (fd >= 0) {
      ::fchmod(fd, 0600);
      ::close(fd);
    }
    std::ifstream in(base, std::ios::binary);
    std::ofstream out(copy(1), std::ios::binary | std::ios::trunc);
    if (in && out) out << in.rdbuf();
  }
  if (newest_existing == kLogCopies) std::remove(copy(kLogCopies + 1).c_str());
}
