/*
 * Checks the helpers that depend on the host system: where application data and the executable
 * live, the system and processor names, the serial number, process starting and folder creation.
 * The data folder tests change XDG_DATA_HOME and HOME for the whole process and do not put them
 * back, so a test that depends on either must set or unset it first. The serial number tests use a
 * temporary root in place of the real system files.
 */
#include "platform/app_paths.h"
#include "platform/machine.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace tidewell::platform {
namespace {

using test::TempDir;

// Nullopt removes the variable, whereas an empty string leaves it set but empty; the tests need
// both states.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// Reads the home folder from the user database, which does not depend on HOME, and gives an empty
// string when there is no entry.
std::string passwd_home_of_user() {
  const passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(AppdataPath, FollowsXdgThenHomeThenPasswd) {
  const std::string passwd_home = passwd_home_of_user();
  ASSERT_FALSE(passwd_home.empty());
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string expected;
  };
  // An absolute XDG_DATA_HOME wins and loses its final slash. A relative or empty one is ignored
  // in favour of HOME plus /.local/share, and an unset or empty HOME gives way to the user
  // database. HOME "/" must yield "/.local/share", without a doubled slash.
  const Case cases[] = {
      {"/data/xdg", "/home/u", "/data/xdg"},
      {"/data/xdg/", "/home/u", "/data/xdg"},
      {"relative/xdg", "/home/u", "/home/u/.local/share"},  // only absolute values count
      {"", "/home/u", "/home/u/.local/share"},
      {std::nullopt, "/home/u/", "/home/u/.local/share"},
      {std::nullopt, "/", "/.local/share"},
      {std::nullopt, std::nullopt, passwd_home + "/.local/share"},
      {std::nullopt, "", passwd_home + "/.local/share"},
  };
  for (const Case& c : cases) {
    set_env("XDG_DATA_HOME", c.xdg);
    set_env("HOME", c.home);
    EXPECT_EQ(get_appdata_path(), c.expected) << "XDG_DATA_HOME=" << c.xdg.value_or("<unset>")
                                              << " HOME=" << c.home.value_or("<unset>");
  }
}

TEST(CopyAppdataPath, ReportsTheNeededLengthAndLeavesASmallBufferAlone) {
  set_env("XDG_DATA_HOME", std::string("/srv/data/appdata"));
  const std::string path = "/srv/data/appdata";
  const int n = static_cast<int>(path.size());

  // The filler shows whether a call has written to the buffer, and how far.
  std::string buffer(64, '#');
  // One byte too few: the call must fail, store the needed length and write nothing, not even a
  // shortened path.
  int length = n - 1;
  EXPECT_EQ(copy_appdata_path(buffer.data(), &length), -1);
  EXPECT_EQ(length, n);
  EXPECT_EQ(buffer, std::string(64, '#'));

  // A null buffer with length 0 is the way to ask for the size before allocating.
  length = 0;
  EXPECT_EQ(copy_appdata_path(nullptr, &length), -1);
  EXPECT_EQ(length, n);
  length = -5;
  EXPECT_EQ(copy_appdata_path(buffer.data(), &length), -1);
  EXPECT_EQ(length, n);
  // Without a length there is nowhere to report the size, so the call can only fail.
  EXPECT_EQ(copy_appdata_path(buffer.data(), nullptr), -1);
  EXPECT_EQ(buffer, std::string(64, '#'));

  length = n;  // exactly enough: no terminating NUL is written
  EXPECT_EQ(copy_appdata_path(buffer.data(), &length), 0);
  EXPECT_EQ(length, n);
  EXPECT_EQ(buffer, path + std::string(64 - n, '#'));

  // With room to spare, length comes back as the bytes used, 17 here, and the byte after the path
  // stays untouched.
  length = 64;
  buffer.assign(64, '#');
  EXPECT_EQ(copy_appdata_path(buffer.data(), &length), 0);
  EXPECT_EQ(length, n);
  EXPECT_EQ(buffer.substr(0, n), path);
  EXPECT_EQ(buffer[n], '#');
}

TEST(CopyAppdataPath, WorksWithoutHome) {
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  const std::string expected = passwd_home_of_user() + "/.local/share";
  // Sized to the exact length, so a terminating NUL would not fit and must not be counted as
  // needed.
  std::string buffer(expected.size(), '#');
  int length = static_cast<int>(buffer.size());
  EXPECT_EQ(copy_appdata_path(buffer.data(), &length), 0);
  EXPECT_EQ(buffer, expected);
}

TEST(AppPath, NamesThisExecutable) {
  EXPECT_EQ(get_app_name(), "test_platform");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);  // the suites run in their binary folder
  EXPECT_EQ(get_app_path() + "/" + get_app_name(), std::string(cwd) + "/test_platform");
}

TEST(MachineNames, AreNodesNames) {
  // Node.js reports these same strings as process.platform and process.arch.
  EXPECT_EQ(os_name(), "linux");
#if defined(__x86_64__)
  EXPECT_EQ(arch_name(), "x64");
#elif defined(__aarch64__)
  EXPECT_EQ(arch_name(), "arm64");
#endif
}

TEST(DeviceSerialNumber, TakesTheFirstNonEmptySource) {
  struct Case {
    std::optional<std::string> serial, uuid, machine_id;
    std::string expected;
  };
  // Values are trimmed before they are judged, so a serial of only blanks counts as empty and the
  // UUID is taken. With no usable source the result is an empty string, not an error.
  const Case cases[] = {
      {"C02XK1\n", "4c4c-uuid\n", "abc123\n", "C02XK1"},
      {" \n", "4c4c-uuid \n", "abc123\n", "4c4c-uuid"},
      {std::nullopt, std::nullopt, "abc123\n", "abc123"},
      {"", "", "", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    TempDir root;
    if (c.serial) root.write("sys/class/dmi/id/product_serial", *c.serial);
    if (c.uuid) root.write("sys/class/dmi/id/product_uuid", *c.uuid);
    if (c.machine_id) root.write("etc/machine-id", *c.machine_id);
    EXPECT_EQ(get_device_serial_number(root.path().string()), c.expected);
  }
  // An unreadable file (product_serial is root-only on most machines) moves on to the next.
  TempDir root;
  root.write("etc/machine-id", "m-id\n");
  const auto serial = root.write("sys/class/dmi/id/product_serial", "secret\n");
  chmod(serial.c_str(), 0);
  // Root can read the file in spite of mode 0, so the check makes sense only for other users.
  if (geteuid() != 0) {
    EXPECT_EQ(get_device_serial_number(root.path().string()), "m-id");
  }
}

TEST(ProcessHelpers, DoNothing) {
  // Zero is returned as for a success, and the last call answers false even when passed true.
  EXPECT_EQ(run_as_admin("/bin/true", "/", {"a"}), 0);
  EXPECT_EQ(create_process("/bin/true", "/", {}), 0);
  EXPECT_FALSE(check_after_app_exec("/bin/true", true));
}

TEST(MakeDir, CreatesOneFolder) {
  TempDir root;
  const std::string folder = (root / "logs").string();
  EXPECT_EQ(make_dir(folder), 0);
  struct stat info {};
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  // An existing folder counts as a failure, so callers cannot take -1 to mean that the folder is
  // absent.
  EXPECT_EQ(make_dir(folder), -1);                                  // exists
  EXPECT_EQ(make_dir((root / "missing/child").string()), -1);       // no parents
}

}  // namespace
}  // namespace tidewell::platform
