/*
 * Builds a throwaway tree that mimics the parts of /sys, /proc and /dev used for drive listing,
 * and compares what ListStorageDevices reports for that root with fixed expectations. The
 * fixture's constructor writes attribute files and relative links through small helpers, and
 * root() hands the finished tree to the listing. Results are checked by position, so their order
 * matters as much as their content. Further tests use empty or nearly empty trees, and the
 * machine's own devices, where only general conditions can be checked.
 */
#include "platform/drive_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tidewell::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A small /sys, /proc and /dev tree with four kinds of device: a USB stick behind the UAS
// driver, an NVMe disk holding "/", a loop device (one empty, one mounted) and an SD card.
class DriveFixture {
 public:
  // Device numbers tie the tree together: a mount line belongs to a disk when its number equals
  // the one in the dev file of a partition or of the disk itself.
  DriveFixture() {
    const std::string usb = "sys/devices/pci0000:00/0000:00:14.0/usb2/2-1";
    dir.write(usb + "/idVendor", "0781\n");
    // Lies on the USB device, several folders above the block device, so the listing has to look
    // through the parents. The leading space must be trimmed to give "3.20".
    dir.write(usb + "/version", " 3.20\n");
    dir.write("sys/bus/usb/drivers/uas/.keep", "");
    // The driver link on the USB interface is what marks the stick as UAS.
    link(usb + "/2-1:1.0/driver", "sys/bus/usb/drivers/uas");
    const std::string scsi = usb + "/2-1:1.0/host0/target0:0:0/0:0:0:0";
    dir.write("sys/bus/scsi/.keep", "");
    link(scsi + "/subsystem", "sys/bus/scsi");
    // Vendor and model carry padding here; trimmed and joined by one space they become "SanDisk
    // Ultra".
    dir.write(scsi + "/vendor", "SanDisk \n");
    dir.write(scsi + "/model", "Ultra           \n");
    // The size file counts units of 512 bytes: 61440000 of them make 31457280000 bytes.
    disk(scsi + "/block/sda", "8:0", "61440000", "0", "1", "512", "512");
    link(scsi + "/block/sda/device", scsi);
    partition(scsi + "/block/sda/sda1", "8:1");

    const std::string nvme = "sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
    dir.write("sys/class/nvme/.keep", "");
    link(nvme + "/subsystem", "sys/class/nvme");
    dir.write(nvme + "/model", "Samsung SSD 970\n");
    // The physical block is 4096 bytes but the size is still counted in 512 byte units.
    // Multiplying by the physical block would give eight times the real size.
    disk(nvme + "/nvme0n1", "259:0", "1000215216", "0", "0", "4096", "512");
    link(nvme + "/nvme0n1/device", nvme);
    partition(nvme + "/nvme0n1/nvme0n1p1", "259:1");
    partition(nvme + "/nvme0n1/nvme0n1p2", "259:2");

    // A loop device with nothing attached has size 0, and this one must not show up in the list.
    disk("sys/devices/virtual/block/loop0", "7:0", "0", "0", "0", "512", "512");
    disk("sys/devices/virtual/block/loop1", "7:1", "112", "1", "0", "512", "512");

    const std::string mmc = "sys/devices/platform/soc/mmc0/mmc0:aaaa";
    dir.write("sys/bus/mmc/.keep", "");
    link(mmc + "/subsystem", "sys/bus/mmc");
    // No vendor or model file is written for the card, which forces the description to fall back
    // on the kernel name.
    disk(mmc + "/block/mmcblk0", "179:0", "62333952", "0", "1", "512", "512");
    link(mmc + "/block/mmcblk0/device", mmc);

    // The third field is the device number, the fourth the folder inside the file system that is
    // mounted, and the type follows the lone dash. The \040 is an octal escape for a space. The
    // /photos line is a bind mount of a sub-folder, 0:45 matches no disk in the tree, and the last
    // line must be skipped without losing the others.
    dir.write("proc/self/mountinfo",
              "25 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
              "26 25 259:1 / /boot/efi rw,relatime shared:2 - vfat /dev/nvme0n1p1 rw\n"
              "30 25 8:1 / /media/u/MY\\040DISK rw,nosuid shared:9 - exfat /dev/sda1 rw\n"
              "31 25 8:1 /photos /mnt/bind rw - exfat /dev/sda1 rw\n"
              "32 25 7:1 / /snap/core rw - squashfs /dev/loop1 ro\n"
              "40 25 0:45 / /tmp rw - tmpfs tmpfs rw\n"
              "malformed line\n");
    fs::create_directories(dir / "dev/disk/by-label");
    // Label links escape a space as \x20, unlike the octal form in mountinfo. Their targets are
    // not created, so a label has to be found even though the link dangles.
    fs::create_symlink("../../sda1", dir / "dev/disk/by-label/MY\\x20DISK");
    fs::create_symlink("../../nvme0n1p1", dir / "dev/disk/by-label/EFI");
  }

  std::string root() const { return dir.path().string(); }

  TempDir dir;

 private:
  // A symbolic link at `from` to `to` (both below the root), written relative like sysfs does.
  void link(const std::string& from, const std::string& to) {
    // Creates the target too, so a link can be made before anything has been written to the folder
    // it points to.
    fs::create_directories((dir / from).parent_path());
    fs::create_directories(dir / to);
    // A relative link is resolved from the folder that holds it, so the path is computed from the
    // parent of `from`.
    fs::create_directory_symlink(fs::relative(dir / to, (dir / from).parent_path()), dir / from);
  }
  void disk(const std::string& folder, const std::string& dev, const std::string& sectors, const std::string& ro,
            const std::string& removable, const std::string& physical, const std::string& logical) {
    dir.write(folder + "/dev", dev + "\n");
    dir.write(folder + "/size", sectors + "\n");
    dir.write(folder + "/ro", ro + "\n");
    dir.write(folder + "/removable", removable + "\n");
    dir.write(folder + "/queue/physical_block_size", physical + "\n");
    dir.write(folder + "/queue/logical_block_size", logical + "\n");
    // The last part of the folder is the kernel name: a folder ending in block/sda is linked as
    // sys/block/sda, the entry through which the listing finds the disk.
    const std::string name = fs::path(folder).filename().string();
    link("sys/block/" + name, folder);
  }
  void partition(const std::string& folder, const std::string& dev) {
    // The partition file is what tells a partition's folder from other folders below the disk.
    dir.write(folder + "/partition", "1\n");
    dir.write(folder + "/dev", dev + "\n");
  }
};

TEST(DriveList, DescribesEveryKindOfDeviceInTheFixture) {
  DriveFixture fixture;
  const auto devices = ListStorageDevices(fixture.root());
  // An ASSERT, because the fixed indexes below would run past the end of a shorter list. The order
  // is by name: loop1, mmcblk0, nvme0n1, sda.
  ASSERT_EQ(devices.size(), 4u);  // the empty loop0 is left out

  const DeviceDescriptor& loop = devices[0];
  EXPECT_EQ(loop.device, "/dev/loop1");
  EXPECT_EQ(loop.enumerator, "virtual");
  EXPECT_EQ(loop.busType, "VIRTUAL");
  EXPECT_EQ(loop.devicePath, "");
  EXPECT_EQ(loop.size, 112u * 512);
  EXPECT_TRUE(loop.isVirtual);
  EXPECT_TRUE(loop.isReadOnly);
  EXPECT_FALSE(loop.isSystem);
  ASSERT_EQ(loop.mountpoints.size(), 1u);
  EXPECT_EQ(loop.mountpoints[0].path, "/snap/core");
  EXPECT_EQ(loop.mountpoints[0].filesystemName, "squashfs");
  EXPECT_EQ(loop.mountpoints[0].label, "");

  const DeviceDescriptor& card = devices[1];
  EXPECT_EQ(card.device, "/dev/mmcblk0");
  EXPECT_EQ(card.enumerator, "mmc");
  EXPECT_EQ(card.busType, "SD");
  EXPECT_TRUE(card.isCard);
  EXPECT_TRUE(card.isRemovable);
  EXPECT_FALSE(card.isSystem);
  EXPECT_EQ(card.description, "mmcblk0");  // no vendor or model: the kernel name
  EXPECT_TRUE(card.mountpoints.empty());

  const DeviceDescriptor& nvme = devices[2];
  EXPECT_EQ(nvme.device, "/dev/nvme0n1");
  EXPECT_EQ(nvme.raw, "/dev/nvme0n1");
  // The path begins at /sys with the links resolved and without the temporary root in front.
  EXPECT_EQ(nvme.devicePath, "/sys/devices/pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0/nvme0n1");
  EXPECT_EQ(nvme.enumerator, "nvme");
  EXPECT_EQ(nvme.busType, "NVME");
  EXPECT_EQ(nvme.busVersion, "");
  EXPECT_EQ(nvme.description, "Samsung SSD 970");
  EXPECT_EQ(nvme.size, 1000215216ull * 512);
  EXPECT_EQ(nvme.blockSize, 4096u);
  EXPECT_EQ(nvme.logicalBlockSize, 512u);
  // Follows from the mount at "/", which belongs to partition 259:2 of this disk.
  EXPECT_TRUE(nvme.isSystem);
  EXPECT_FALSE(nvme.isVirtual || nvme.isUSB || nvme.isSCSI || nvme.isRemovable || nvme.isReadOnly);
  // Mounts of the partitions are gathered on the disk that contains them.
  ASSERT_EQ(nvme.mountpoints.size(), 2u);
  EXPECT_EQ(nvme.mountpoints[0].path, "/");
  EXPECT_EQ(nvme.mountpoints[0].filesystemName, "ext4");
  EXPECT_EQ(nvme.mountpoints[1].path, "/boot/efi");
  EXPECT_EQ(nvme.mountpoints[1].label, "EFI");

  const DeviceDescriptor& usb = devices[3];
  EXPECT_EQ(usb.device, "/dev/sda");
  // The enumerator is the subsystem, scsi, while the bus type is the transport behind it, USB.
  EXPECT_EQ(usb.enumerator, "scsi");
  EXPECT_EQ(usb.busType, "USB");
  EXPECT_EQ(usb.busVersion, "3.20");
  EXPECT_EQ(usb.description, "SanDisk Ultra");
  EXPECT_EQ(usb.size, 61440000ull * 512);
  EXPECT_EQ(usb.error, "");
  EXPECT_TRUE(usb.isUSB && usb.isUAS && usb.isSCSI && usb.isRemovable);
  EXPECT_FALSE(usb.isSystem || usb.isCard || usb.isVirtual || usb.isReadOnly);
  ASSERT_EQ(usb.mountpoints.size(), 1u);  // the bind mount of a sub-folder is not listed
  EXPECT_EQ(usb.mountpoints[0].path, "/media/u/MY DISK");
  EXPECT_EQ(usb.mountpoints[0].label, "MY DISK");
  EXPECT_EQ(usb.mountpoints[0].filesystemName, "exfat");
}

TEST(DriveList, ToleratesMissingAndBrokenParts) {
  TempDir empty;
  EXPECT_TRUE(ListStorageDevices(empty.path().string()).empty());
  EXPECT_TRUE(ListStorageDevices((empty / "no-such-root").string()).empty());

  // A device whose size cannot be read is listed with an error; no mountinfo, no labels.
  TempDir root;
  // Only the ro file exists, so size and block sizes are missing. The device must still be listed,
  // with an error, size 0 and the default block size of 512.
  root.write("sys/block/sdz/ro", "0\n");
  const auto devices = ListStorageDevices(root.path().string());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].device, "/dev/sdz");
  EXPECT_EQ(devices[0].error, "size unknown");
  EXPECT_EQ(devices[0].size, 0u);
  EXPECT_EQ(devices[0].blockSize, 512u);
  EXPECT_TRUE(devices[0].mountpoints.empty());
}

TEST(DriveList, ReadsThisMachineWithoutFault) {
  // The result depends on the machine; an empty list, as a container may give, passes as well.
  for (const auto& device : ListStorageDevices()) {
    EXPECT_EQ(device.device.rfind("/dev/", 0), 0u) << device.device;
    EXPECT_GT(device.size, 0u);
  }
}

}  // namespace
}  // namespace tidewell::platform
