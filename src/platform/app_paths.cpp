/*
 * Answers where the program and its data live, and for which platform it was built. The data
 * folder is worked out from environment variables with the passwd database as fallback, while the
 * executable's folder and name are two halves of one /proc/self/exe lookup. Nothing is cached, so
 * each call asks the system again. Failed lookups come out as empty strings, and the C-style copy
 * function wraps the data-folder answer for callers that bring their own buffer.
 */
#include "platform/app_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

namespace tidewell::platform {
namespace {

// A variable's value, or "" when it is unset.
std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The home folder of the process's user from the passwd database, "" when there is none.
std::string passwd_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no limit, so this floor also keeps the buffer size
  // positive.
  if (size < 1024) size = 1024;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    const int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. The next round doubles the buffer: from 1024, the eighth
    // and last try has 131072 bytes.
    if (rc == ERANGE) continue;
    if (rc != 0 || !found || !found->pw_dir) return "";
    // pw_dir points into `buffer`, so the returned string must copy it before the buffer goes
    // away.
    return found->pw_dir;
  }
  return "";
}

std::string executable_path() {
  std::vector<char> buffer(4096);
  for (int attempt = 0; attempt < 6; ++attempt, buffer.resize(buffer.size() * 2)) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return "";
    // readlink cuts a long target silently and adds no NUL. A completely filled buffer may
    // therefore hold a cut path, and only a shorter result is accepted.
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
  return "";
}

}  // namespace

int make_dir(const std::string& path) { return mkdir(path.c_str(), 0775); }

std::string get_appdata_path() {
  const std::string xdg = env_value("XDG_DATA_HOME");
  // Relative values are ignored, as the XDG base-directory rules ask.
  if (!xdg.empty() && xdg.front() == '/') return without_trailing_slashes(xdg);
  std::string home = env_value("HOME");
  if (home.empty()) home = passwd_home();
  if (home.empty()) return "";
  home = without_trailing_slashes(home);
  // A home of "/" is dropped here, giving "/.local/share" instead of "//.local/share".
  return (home == "/" ? std::string() : home) + "/.local/share";
}

std::string get_app_path() {
  const std::string path = executable_path();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string get_app_name() {
  const std::string path = executable_path();
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string os_name() { return "linux"; }

std::string arch_name() {
#if defined(__x86_64__)
  return "x64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "ia32";
#elif defined(__arm__)
  return "arm";
#elif defined(__powerpc64__)
  return "ppc64";
#elif defined(__s390x__)
  return "s390x";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__loongarch64)
  return "loong64";
#else
  return "unknown";
#endif
}

int copy_appdata_path(char* buffer, int* length) {
  if (!length) return -1;
  std::string path;
  try {
    path = get_appdata_path();
  } catch (...) {  // allocation failure: no C++ exception leaves a C entry point
    return -1;
  }
  if (path.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return -1;
  // The capacity must be read before `*length` is overwritten. For a 23-byte path and a capacity
  // of 10, the caller gets -1 with `*length` at 23, and can retry with a buffer of that size.
  const int capacity = *length;
  const int needed = static_cast<int>(path.size());
  *length = needed;
  if (capacity < needed || (!buffer && needed > 0)) return -1;
  if (needed > 0) std::memcpy(buffer, path.data(), path.size());
  return 0;
}

}  // namespace tidewell::platform
