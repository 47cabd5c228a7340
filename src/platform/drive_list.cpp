#include "platform/drive_list.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace tidewell::platform {
namespace {

namespace fs = std::filesystem;

std::string trim(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// First line of a small sysfs attribute, trimmed; "" when it cannot be read.
std::string read_attribute(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::string line;
  std::getline(in, line);
  return trim(line);
}

bool read_number(const fs::path& file, uint64_t* value) {
  const std::string text = read_attribute(file);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return false;
  }
  try {
    *value = std::stoull(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

uint32_t read_block_size(const fs::path& file) {
  uint64_t value = 0;
  if (!read_number(file, &value) || value == 0 || value > UINT32_MAX) return 512;
  return static_cast<uint32_t>(value);
}

// The last component of a symbolic link's target, "" when `link` is no link.
std::string link_target_name(const fs::path& link) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return "";
  return target.filename().string();
}

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Octal escapes of mountinfo ("\040" for a blank).
std::string unescape_octal(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + static_cast<long>(i) + 1, text.begin() + static_cast<long>(i) + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Hexadecimal escapes of /dev/disk/by-label names ("\x20" for a blank).
std::string unescape_hex(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(text[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

struct Mount {
  std::string dev_numbers;  // "major:minor"
  std::string path;
  std::string filesystem;
  std::string source;
};

std::vector<Mount> read_mounts(const fs::path& mountinfo) {
  std::vector<Mount> mounts;
  std::ifstream in(mountinfo, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, mount_root, path;
    if (!(fields >> id >> parent >> numbers >> mount_root >> path)) continue;
    std::string field;
    while (fields >> field && field != "-") {
    }
    Mount mount;
    if (!(fields >> mount.filesystem >> mount.source)) continue;
    // A bind mount of a folder inside a file system is not where the device is mounted (btrfs
    // mounts its subvolumes this way, so they count).
    if (mount_root != "/" && mount.filesystem != "btrfs") continue;
    mount.dev_numbers = numbers;
    mount.path = unescape_octal(path);
    mount.source = unescape_octal(mount.source);
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

// Kernel name of a partition or disk -> its file-system label.
std::map<std::string, std::string> read_labels(const fs::path& folder) {
  std::map<std::string, std::string> labels;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string device = link_target_name(it->path());
    if (!device.empty()) labels.emplace(device, unescape_hex(it->path().filename().string()));
  }
  return labels;
}

// The device's folder below <root>/sys/devices, as the machine names it ("/sys/devices/...").
std::string system_path(const fs::path& block_link, const fs::path& root_canonical) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(block_link, ec);
  if (ec) return "";
  const std::string text = resolved.string();
  const std::string prefix = root_canonical.string() == "/" ? std::string() : root_canonical.string();
  if (!starts_with(text, prefix)) return "";
  return text.substr(prefix.size());
}

bool is_system_mount(const std::string& path) {
  return path == "/" || path == "/usr" || path == "/boot" || starts_with(path, "/boot/");
}

// Size, block sizes and the read-only and removable flags, from the device's own attributes.
// `*skip` is set for a device of no sectors (an empty card reader, an unused loop device).
void read_geometry(const fs::path& block, DeviceDescriptor* d, bool* skip) {
  uint64_t sectors = 0;
  if (read_number(block / "size", &sectors)) {
    d->size = sectors * 512;  // sysfs counts 512-byte sectors whatever the block size
    *skip = sectors == 0;
  } else {
    d->error = "size unknown";
    *skip = false;
  }
  d->blockSize = read_block_size(block / "queue" / "physical_block_size");
  d->logicalBlockSize = read_block_size(block / "queue" / "logical_block_size");
  d->isReadOnly = read_attribute(block / "ro") == "1";
  d->isRemovable = read_attribute(block / "removable") == "1";
}

std::string bus_type(const std::string& name, const DeviceDescriptor& d) {
  if (d.isUSB) return "USB";
  if (starts_with(name, "nvme") || d.enumerator == "nvme") return "NVME";
  if (d.isCard) return "SD";
  if (d.isSCSI && d.devicePath.find("/ata") != std::string::npos) return "SATA";
  if (d.enumerator == "virtio") return "VIRTIO";
  if (d.isSCSI) return "SCSI";
  if (d.isVirtual) return "VIRTUAL";
  return "UNKNOWN";
}

// Where the device hangs: its folder below /sys/devices, its subsystem and its bus.
void read_bus(const std::string& name, const fs::path& block, const fs::path& root, const fs::path& root_canonical,
              DeviceDescriptor* d) {
  const std::string sys_path = system_path(block, root_canonical);
  std::error_code ec;
  const bool has_device = fs::exists(block / "device", ec);
  d->isVirtual = !has_device || starts_with(sys_path, "/sys/devices/virtual/");
  d->devicePath = d->isVirtual ? std::string() : sys_path;
  d->enumerator = d->isVirtual ? "virtual" : link_target_name(block / "device" / "subsystem");
  if (d->enumerator.empty()) d->enumerator = "block";

  // Ancestors of the device's folder: the USB device (its "version") and the driver of its
  // interface ("uas" for USB attached SCSI).
  if (!d->devicePath.empty()) {
    for (fs::path up = root / d->devicePath.substr(1); up.has_relative_path() && up != root && up != root / "sys";
         up = up.parent_path()) {
      if (link_target_name(up / "driver") == "uas") d->isUAS = true;
      if (d->busVersion.empty() && fs::exists(up / "idVendor", ec)) d->busVersion = read_attribute(up / "version");
      if (up == up.parent_path()) break;
    }
  }
  d->isUSB = d->devicePath.find("/usb") != std::string::npos;
  d->isCard = starts_with(name, "mmcblk") || d->enumerator == "mmc";
  d->isSCSI = d->enumerator == "scsi";
  if (!d->isUSB) d->busVersion.clear();
  d->busType = bus_type(name, *d);
}

// Vendor and model, else the kernel name.
std::string read_description(const std::string& name, const fs::path& block) {
  std::string description;
  for (const char* part : {"vendor", "model"}) {
    const std::string text = read_attribute(block / "device" / part);
    if (text.empty()) continue;
    description += (description.empty() ? "" : " ") + text;
  }
  return description.empty() ? name : description;
}

// The device and its partitions, in that order: kernel name -> "major:minor".
std::vector<std::pair<std::string, std::string>> read_device_numbers(const std::string& name,
                                                                     const fs::path& block) {
  std::vector<std::pair<std::string, std::string>> parts{{name, read_attribute(block / "dev")}};
  std::vector<std::string> partition_names;
  std::error_code ec;
  for (fs::directory_iterator it(block, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entry_ec;
    if (it->is_directory(entry_ec) && fs::exists(it->path() / "partition", entry_ec)) {
      partition_names.push_back(it->path().filename().string());
    }
  }
  std::sort(partition_names.begin(), partition_names.end());
  for (const auto& part : partition_names) parts.emplace_back(part, read_attribute(block / part / "dev"));
  return parts;
}

// The mounts of the device or of one of its partitions, each path once, in mountinfo order.
void add_mountpoints(const std::vector<std::pair<std::string, std::string>>& parts, const std::vector<Mount>& mounts,
                     const std::map<std::string, std::string>& labels, DeviceDescriptor* d) {
  std::set<std::string> seen_paths;
  for (const Mount& mount : mounts) {
    for (const auto& [part, numbers] : parts) {
      if ((numbers.empty() || mount.dev_numbers != numbers) && mount.source != "/dev/" + part) continue;
      if (seen_paths.insert(mount.path).second) {
        const auto label = labels.find(part);
        d->mountpoints.push_back({mount.path, label == labels.end() ? std::string() : label->second, mount.filesystem});
        if (is_system_mount(mount.path)) d->isSystem = true;
      }
      break;
    }
  }
}

DeviceDescriptor describe(const std::string& name, const fs::path& root, const fs::path& root_canonical,
                          const std::vector<Mount>& mounts, const std::map<std::string, std::string>& labels,
                          bool* skip) {
  const fs::path block = root / "sys" / "block" / name;
  DeviceDescriptor d;
  d.device = "/dev/" + name;
  d.raw = d.device;
  read_geometry(block, &d, skip);
  read_bus(name, block, root, root_canonical, &d);
  d.description = read_description(name, block);
  add_mountpoints(read_device_numbers(name, block), mounts, labels, &d);
  if (!d.isRemovable && !d.isVirtual && !d.isUSB && !d.isCard) d.isSystem = true;
  return d;
}

}  // namespace

std::vector<DeviceDescriptor> ListStorageDevices() { return ListStorageDevices(""); }

std::vector<DeviceDescriptor> ListStorageDevices(const std::string& root_text) {
  std::vector<DeviceDescriptor> devices;
  try {
    const fs::path root = root_text.empty() ? fs::path("/") : fs::path(root_text);
    std::error_code ec;
    fs::path root_canonical = fs::canonical(root, ec);
    if (ec) return devices;
    const std::vector<Mount> mounts = read_mounts(root / "proc" / "self" / "mountinfo");
    const auto labels = read_labels(root / "dev" / "disk" / "by-label");
    std::vector<std::string> names;
    for (fs::directory_iterator it(root / "sys" / "block", ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      bool skip = false;
      DeviceDescriptor device = describe(name, root, root_canonical, mounts, labels, &skip);
      if (!skip) devices.push_back(std::move(device));
    }
  } catch (const std::exception&) {
    // An unreadable tree gives the devices found so far.
  }
  return devices;
}

}  // namespace tidewell::platform
