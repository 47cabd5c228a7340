/*
 * Fixes what callers of FileStream can rely on: the result of each operation on open, closed and
 * failed streams, the error number it keeps, and the log lines it writes. Content is checked in
 * two ways: read_all reads back through the stream itself, while TempDir::read looks at the file
 * and so sees only what has been flushed. A LogCapture is created just before the calls whose
 * lines are counted, so that set-up does not add to them.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include "filesystem/filesystem.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using tidewell::FileStream;
using tidewell::test::LogCapture;
using tidewell::test::TempDir;

// Reads from the current position, so callers that have just written seek first. With an item size
// of 1, n is a byte count and a short last piece is kept. A result of 0 ends the loop at the end
// of the file and on an error alike; the comparison of the content tells them apart.
std::string read_all(FileStream& stream) {
  std::string content;
  char buffer[64];
  size_t n = 0;
  while ((n = stream.read(buffer, 1, sizeof buffer)) > 0) content.append(buffer, n);
  return content;
}

TEST(FileStream, ClosedStreamFailsEveryOperationWithOneLineEach) {
  LogCapture capture;
  FileStream stream;
  char buffer[4] = {};
  EXPECT_EQ(stream.tell(), -1);
  EXPECT_FALSE(stream.seek(0, SEEK_SET));
  EXPECT_FALSE(stream.eof());
  EXPECT_FALSE(stream.error());
  EXPECT_EQ(stream.read(buffer, 1, sizeof buffer), 0u);
  EXPECT_EQ(stream.write("abc", 1, 3), 0u);
  // Being closed is not recorded as an error: the number stays 0 after six refused calls.
  EXPECT_EQ(stream.last_error_code(), 0);
  // Six calls, from tell() to write(), give six lines; asking for the error number logs nothing.
  ASSERT_EQ(capture.lines().size(), 6u) << capture.dump();
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message, "file is closed");
    EXPECT_EQ(line.level, "WARNING");
  }
  // Closing a closed stream is harmless and silent.
  stream.close();
  stream.close();
  EXPECT_EQ(capture.lines().size(), 6u);
}

TEST(FileStream, FailedOpenKeepsTheErrorNumber) {
  TempDir dir;
  LogCapture capture;
  FileStream stream;
  const auto missing = dir / "missing.bin";
  EXPECT_FALSE(stream.open(missing, "rb"));
  EXPECT_EQ(stream.last_error_code(), ENOENT);
  ASSERT_EQ(capture.lines().size(), 1u) << capture.dump();
  // The number at the end is errno: ENOENT is 2.
  EXPECT_EQ(capture.lines()[0].message, "open " + missing.string() + " rb get error: 2");
  EXPECT_EQ(capture.lines()[0].level, "WARNING");
  // The stream stays closed after a failed open.
  EXPECT_EQ(stream.tell(), -1);
  // The refused tell() has not replaced the number of the failed open, so a caller can still ask
  // for the cause later.
  EXPECT_EQ(stream.last_error_code(), ENOENT);
}

TEST(FileStream, FailedOperationsKeepErrnoAndLogTheirResult) {
  TempDir dir;
  const auto path = dir.write("data.bin", "0123456789");
  FileStream stream;
  ASSERT_TRUE(stream.open(path, "rb"));
  LogCapture capture;

  EXPECT_FALSE(stream.seek(-10, SEEK_SET));
  EXPECT_EQ(stream.last_error_code(), EINVAL);
  // The line holds the offset, the origin as a number (SEEK_SET is 0) and errno (EINVAL is 22).
  EXPECT_TRUE(capture.contains("seek -10 0 return false, get error: 22", "WARNING")) << capture.dump();

  // A read-only stream refuses writes: nothing stored, the error number kept.
  EXPECT_EQ(stream.write("abc", 1, 3), 0u);
  EXPECT_EQ(stream.last_error_code(), EBADF);
  EXPECT_TRUE(capture.contains("write 1*3 return 0, get error: 9", "WARNING")) << capture.dump();
  EXPECT_EQ(capture.lines().size(), 2u);

  // Reopening an open stream closes the old file and clears the kept number.
  const auto other = dir.write("other.bin", "xyz");
  ASSERT_TRUE(stream.open(other, "rb"));
  EXPECT_EQ(stream.last_error_code(), 0);
  EXPECT_EQ(read_all(stream), "xyz");
}

TEST(FileStream, ReadingToTheEndIsNotAnError) {
  TempDir dir;
  const auto path = dir.write("data.bin", "hello");
  FileStream stream;
  ASSERT_TRUE(stream.open(path, "rb"));
  LogCapture capture;
  char buffer[16];
  // 16 bytes asked for, 5 there: the short read meets the end and sets eof().
  EXPECT_EQ(stream.read(buffer, 1, sizeof buffer), 5u);
  EXPECT_TRUE(stream.eof());
  // A result of 0 alone does not mean failure. Callers have to look at eof() or error() to tell
  // the end from a fault.
  EXPECT_EQ(stream.read(buffer, 1, sizeof buffer), 0u);
  EXPECT_FALSE(stream.error());
  EXPECT_EQ(stream.tell(), 5);
  EXPECT_TRUE(capture.lines().empty()) << capture.dump();
}

TEST(FileStream, OpenModesOfTheTransfers) {
  TempDir dir;
  const auto path = dir.write("part.tmp", "abc");
  {
    // Resume: writes go to the end whatever the position; the bytes can be read back.
    FileStream stream;
    ASSERT_TRUE(stream.open(path, "ab+"));
    // Moves to the start on purpose: if the write followed the position, it would replace "abc"
    // instead of adding to it.
    ASSERT_TRUE(stream.seek(0, SEEK_SET));
    EXPECT_EQ(stream.write("def", 1, 3), 3u);
    // Needed for more than the position: on a stdio stream open for both, a read may not directly
    // follow a write without a seek or flush between them.
    ASSERT_TRUE(stream.seek(0, SEEK_SET));
    EXPECT_EQ(read_all(stream), "abcdef");
  }
  {
    // Fresh start: the file is emptied; write then read back.
    FileStream stream;
    ASSERT_TRUE(stream.open(path, "wb+"));
    ASSERT_TRUE(stream.seek(0, SEEK_END));
    // Position 0 at the end of the file proves that "wb+" dropped the earlier "abcdef".
    EXPECT_EQ(stream.tell(), 0);
    EXPECT_EQ(stream.write("XY", 1, 2), 2u);
    ASSERT_TRUE(stream.seek(0, SEEK_SET));
    EXPECT_EQ(read_all(stream), "XY");
    stream.close();
  }
  EXPECT_EQ(TempDir::read(path), "XY");
  {
    FileStream stream;
    ASSERT_TRUE(stream.open(path, "rb"));
    // The file holds 2 bytes: one back from the end is position 1, one back from there is 0, so
    // both bytes are read.
    ASSERT_TRUE(stream.seek(-1, SEEK_END));
    EXPECT_EQ(stream.tell(), 1);
    ASSERT_TRUE(stream.seek(-1, SEEK_CUR));
    EXPECT_EQ(read_all(stream), "XY");
  }
}

TEST(FileStream, TruncateStartsAnAppendStreamOver) {
  TempDir dir;
  const auto path = dir.write("part.tmp", "0123456789");
  FileStream stream;
  ASSERT_TRUE(stream.open(path, "ab+"));
  EXPECT_EQ(stream.write("AB", 1, 2), 2u);  // still buffered: the cut must flush it first
  // 10 bytes plus "AB" make 12, cut to "0123". If "AB" were flushed only after the cut, it would
  // land behind the "0123" and the later check would find "0123ABxy".
  ASSERT_TRUE(stream.truncate(4));
  EXPECT_EQ(stream.tell(), 4);
  EXPECT_EQ(stream.write("xy", 1, 2), 2u);
  ASSERT_TRUE(stream.truncate(6));  // no change, flushes
  EXPECT_EQ(TempDir::read(path), "0123xy");
  ASSERT_TRUE(stream.truncate(0));
  // Append mode writes at the current end, which is 0 after the cut, so "z" becomes the whole
  // file.
  EXPECT_EQ(stream.write("z", 1, 1), 1u);
  stream.close();
  EXPECT_EQ(TempDir::read(path), "z");

  LogCapture capture;
  FileStream read_only;
  ASSERT_TRUE(read_only.open(path, "rb"));
  EXPECT_FALSE(read_only.truncate(0));
  // Only some error is required here; the exact number is checked for the negative length below.
  EXPECT_NE(read_only.last_error_code(), 0);
  EXPECT_FALSE(read_only.truncate(-1));
  EXPECT_EQ(read_only.last_error_code(), EINVAL);
  EXPECT_TRUE(capture.contains("truncate -1 return false, get error: 22", "WARNING")) << capture.dump();
  EXPECT_EQ(TempDir::read(path), "z");
  EXPECT_FALSE(FileStream().truncate(0));
}

TEST(FileStream, DestructionClosesAndFlushes) {
  TempDir dir;
  const auto path = dir / "out.bin";
  {
    // No close() in this block: the last shared_ptr going away has to write the buffered bytes,
    // and the file is read after that.
    auto stream = std::make_shared<FileStream>();
    ASSERT_TRUE(stream->open(path, "wb+"));
    EXPECT_EQ(stream->write("payload", 1, 7), 7u);
  }
  EXPECT_EQ(TempDir::read(path), "payload");
}

// A body reading on a network thread while the task closes the stream: each call sees either
// the open file or the closed stream, never a half-closed handle.
TEST(FileStream, CloseWhileAnotherThreadReads) {
  TempDir dir;
  // 1 MiB is 2048 reads of 512 bytes, fewer than the 4000 rounds, so the reader may also reach the
  // end before the close.
  const auto path = dir.write("big.bin", std::string(1 << 20, 'z'));
  auto stream = std::make_shared<FileStream>();
  ASSERT_TRUE(stream->open(path, "rb"));
  // Both threads hold their own shared_ptr copy, so the object outlives whichever finishes last.
  std::thread reader([stream] {
    char buffer[512];
    for (int i = 0; i < 4000; ++i) {
      // After the close, read() gives 0 and eof() is false, which ends the loop. At the real end
      // eof() is true and the loop goes on calling.
      if (stream->read(buffer, 1, sizeof buffer) == 0 && !stream->eof()) break;
      stream->tell();
    }
  });
  std::thread closer([stream] { stream->close(); });
  closer.join();
  reader.join();
  EXPECT_EQ(stream->tell(), -1);
}

}  // namespace
