#pragma once
// A file URL: a file-system path taken as it is, as the file manager hands items over.
#include <string>
#include <vector>

namespace overmark::platform {

class FileURL {
 public:
  FileURL() = default;
  // Takes `path` unchanged as a file-system path.
  static FileURL fromPath(std::string path);

  // The plain path: no scheme, no escapes, no trailing slash (the root stays "/").
  const std::string& path() const { return path_; }
  // "/" for an absolute path, then one component per name; empty components add nothing.
  std::vector<std::string> pathComponents() const;

  bool operator==(const FileURL& other) const { return path_ == other.path_; }
  bool operator!=(const FileURL& other) const { return path_ != other.path_; }
  bool operator<(const FileURL& other) const { return path_ < other.path_; }

 private:
  explicit FileURL(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace overmark::platform
