#pragma once
// A fresh folder under the system temp folder, removed with everything in it at the end.
#include <filesystem>
#include <string>

namespace tidewell::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `content` to `name` (folders created as needed) and returns the file's path.
  std::filesystem::path write(const std::string& name, const std::string& content) const;
  // The whole content of a file ("" when it cannot be read).
  static std::string read(const std::filesystem::path& file);

 private:
  std::filesystem::path path_;
};

}  // namespace tidewell::test
