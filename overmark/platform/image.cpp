/*
 * Locates the resources folder beside the running executable and loads image files from it by
 * name, giving nothing for a name or file it cannot use.
 */
#include "platform/image.h"

#include <fstream>
#include <iterator>
#include <system_error>

namespace overmark::platform {
namespace {

constexpr std::uintmax_t kMaxImageBytes = 16 * 1024 * 1024;

// The name is appended to the resources path, so a separator or a dot name could lead out of that
// folder, and a NUL would cut the path short in system calls.
bool isPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

Bundle Bundle::mainBundle(const std::optional<std::filesystem::path>& resourcesPath) {
  std::error_code error;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  std::filesystem::path folder = error ? std::filesystem::current_path(error) : executable.parent_path();
  return Bundle(folder, resourcesPath ? *resourcesPath : folder / "resources");
}

std::optional<Image> Bundle::imageNamed(const std::string& name) const {
  const std::string fileName = name == kImageNameApplicationIcon ? std::string("AppIcon.icns") : name;
  if (!isPlainFileName(fileName)) return std::nullopt;
  const auto file = resourcesPath_ / fileName;
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  const auto size = std::filesystem::file_size(file, error);
  // Tested before reading, so that a file over 16 MiB is turned away unloaded; exactly 16 MiB
  // passes.
  if (error || size == 0 || size > kMaxImageBytes) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.empty()) return std::nullopt;
  return Image(name, std::move(data));
}

}  // namespace overmark::platform
