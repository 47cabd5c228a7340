// Opening upload sources: only regular files, told without waiting on a FIFO, and read by
// offset through the handle whatever becomes of the path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "filesystem/filesystem.h"
#include "support/temp_dir.h"

namespace {

using tidewell::FileHelper;
using tidewell::FileStream;
using tidewell::test::TempDir;

TEST(RegularFile, KindsOtherThanRegularFilesAreToldAndRefusedWithoutWaiting) {
  TempDir dir;
  const auto file = dir.write("plain.bin", "abc");
  std::filesystem::create_directories(dir / "folder");
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink(file, dir / "link");
  struct Case {
    const char* name;
    std::filesystem::path path;
    std::string kind;  // of non_regular_kind
    int error;         // of open_regular (0: opens)
  };
  const Case cases[] = {
      {"regular file", file, "", 0},
      {"link to a regular file", dir / "link", "", 0},
      {"missing", dir / "missing", "", ENOENT},
      {"folder", dir / "folder", "folder", EISDIR},
      // A FIFO without a writer: a blocking open would wait here for ever.
      {"FIFO", fifo, "FIFO", ENXIO},
      {"character device", "/dev/zero", "character device", ENXIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileHelper::non_regular_kind(c.path), c.kind);
    FileStream stream;
    EXPECT_EQ(stream.open_regular(c.path), c.error == 0);
    EXPECT_EQ(stream.last_error_code(), c.error);
  }
}

TEST(RegularFile, ReadsByOffsetAndSizeFollowTheHandleNotThePath) {
  TempDir dir;
  const auto path = dir.write("data.bin", "0123456789");
  FileStream stream;
  ASSERT_TRUE(stream.open_regular(path));
  std::filesystem::rename(path, dir / "moved.bin");
  std::filesystem::remove(dir / "moved.bin");

  EXPECT_EQ(stream.handle_size(), 10);
  char buffer[8] = {};
  EXPECT_EQ(stream.read_at(3, buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "3456");
  EXPECT_EQ(stream.read_at(8, buffer, 8), 2);  // short only at the end
  EXPECT_EQ(std::string(buffer, 2), "89");
  EXPECT_EQ(stream.read_at(10, buffer, 1), 0);
  // The position is the stream's own: a sequential read still starts at 0.
  EXPECT_EQ(stream.read(buffer, 1, 3), 3u);
  EXPECT_EQ(std::string(buffer, 3), "012");

  stream.close();
  EXPECT_EQ(stream.handle_size(), -1);
  EXPECT_EQ(stream.read_at(0, buffer, 1), -1);
}

}  // namespace
