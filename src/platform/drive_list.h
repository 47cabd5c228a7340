#pragma once
// The machine's storage devices, from /sys/block, /proc/self/mountinfo and /dev/disk/by-label.
//
// One record per block device of non-zero size, sorted by kernel name. A device's mount points
// are the mounts of the device itself and of its partitions, in mountinfo order; a mount point's
// label comes from /dev/disk/by-label. Nothing here throws, logs or takes a lock.
#include <cstdint>
#include <string>
#include <vector>

namespace tidewell::platform {

struct MountPoint {
  std::string path;            // where it is mounted
  std::string label;           // file-system label, "" when it has none
  std::string filesystemName;  // file-system type ("ext4", "vfat", ...)
};

struct DeviceDescriptor {
  std::string enumerator;   // kernel subsystem of the device ("scsi", "nvme", "mmc", "virtual", ...)
  std::string busType;      // "USB", "SATA", "NVME", "SCSI", "SD", "VIRTIO", "VIRTUAL" or "UNKNOWN"
  std::string busVersion;   // USB version ("2.10") for USB devices, else ""
  std::string device;       // "/dev/<name>"
  std::string devicePath;   // the device's folder below /sys/devices, "" for a virtual device
  std::string raw;          // "/dev/<name>" (Linux has no separate raw node)
  std::string description;  // vendor and model, else the kernel name
  std::string error;        // why facts are missing, "" when all could be read
  uint64_t size = 0;        // bytes
  uint32_t blockSize = 512;         // physical block size
  uint32_t logicalBlockSize = 512;  // logical block size
  std::vector<MountPoint> mountpoints;
  bool isReadOnly = false;
  bool isSystem = false;     // internal disk, or holds "/", "/boot" or "/usr"
  bool isVirtual = false;    // no hardware behind it (loop, device-mapper, ram, zram, ...)
  bool isRemovable = false;
  bool isCard = false;       // SD/MMC card
  bool isSCSI = false;       // driven through the SCSI layer (SATA and USB disks included)
  bool isUSB = false;
  bool isUAS = false;        // USB attached SCSI
};

// The devices of this machine.
std::vector<DeviceDescriptor> ListStorageDevices();
// The same, with /sys, /proc and /dev taken below `root` ("" is the real root).
std::vector<DeviceDescriptor> ListStorageDevices(const std::string& root);

}  // namespace tidewell::platform
