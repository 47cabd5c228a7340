/*
 * Trims and splits file-system paths, so that a folder given with or without a trailing slash
 * yields equal URLs.
 */
#include "platform/file_url.h"

namespace overmark::platform {

FileURL FileURL::fromPath(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return FileURL(std::move(path));
}

std::vector<std::string> FileURL::pathComponents() const {
  std::vector<std::string> components;
  if (!path_.empty() && path_.front() == '/') components.emplace_back("/");
  std::size_t start = 0;
  while (start <= path_.size()) {
    const std::size_t slash = path_.find('/', start);
    const std::size_t end = slash == std::string::npos ? path_.size() : slash;
    // Only non-empty pieces are added, so "/a//b" gives "/", "a", "b".
    if (end > start) components.push_back(path_.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return components;
}

}  // namespace overmark::platform
