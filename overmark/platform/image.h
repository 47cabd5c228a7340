#pragma once
// Images and the extension's bundle: images are files loaded by name from the bundle's resources folder.
#include <filesystem>
#include <optional>
#include <string>

namespace overmark::platform {

// Name of the application's own icon (resource "AppIcon.icns").
inline constexpr const char* kImageNameApplicationIcon = "NSApplicationIcon";

class Image {
 public:
  Image() = default;  // the empty image
  Image(std::string name, std::string data) : name_(std::move(name)), data_(std::move(data)) {}

  bool isEmpty() const { return data_.empty(); }
  const std::string& name() const { return name_; }
  std::size_t size() const { return data_.size(); }

 private:
  std::string name_;
  std::string data_;
};

class Bundle {
 public:
  Bundle(std::filesystem::path bundlePath, std::filesystem::path resourcesPath)
      : bundlePath_(std::move(bundlePath)), resourcesPath_(std::move(resourcesPath)) {}

  // The running program's folder, with "resources" inside it, unless `resourcesPath` is given.
  static Bundle mainBundle(const std::optional<std::filesystem::path>& resourcesPath = std::nullopt);

  const std::filesystem::path& bundlePath() const { return bundlePath_; }
  const std::filesystem::path& resourcesPath() const { return resourcesPath_; }

  // The image stored under `name` in the resources folder; nothing when there is no such readable
  // file, or when the name is not a plain file name.
  std::optional<Image> imageNamed(const std::string& name) const;

 private:
  std::filesystem::path bundlePath_;
  std::filesystem::path resourcesPath_;
};

}  // namespace overmark::platform
