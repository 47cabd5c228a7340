// FileHelper::get_sha1 on files large enough that a thread of its own reads ahead of the
// hashing: the same digest, the same end state of the stream and the same failures as the
// one-thread loop of smaller files.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "error/error.h"
#include "filesystem/filesystem.h"
#include "sha1_helpers.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using tidewell::FileHelper;
using tidewell::FileStream;
using tidewell::FilesystemError;
using tidewell::test::TempDir;
using tidewell::test::open_stream;
using tidewell::test::sha1_of;

constexpr size_t kMiB = 1 << 20;

std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7 + i / 65536) & 0xff);
  return data;
}

// Sizes on both sides of the read-ahead threshold (8 MiB) and of the 1 MiB pieces, hashed from
// a position in the middle: the whole file counts, and the stream ends at its end.
TEST(Sha1ReadAhead, WholeFileFromAnyPositionOnBothSidesOfTheThreshold) {
  TempDir dir;
  const std::string data = pattern(13 * kMiB + 5);
  for (size_t size : {8 * kMiB - 1, 8 * kMiB, 8 * kMiB + 1, 9 * kMiB, 13 * kMiB + 5}) {
    SCOPED_TRACE(size);
    const std::string bytes = data.substr(0, size);
    auto stream = open_stream(dir.write("f" + std::to_string(size), bytes));
    ASSERT_TRUE(stream->seek(static_cast<int64_t>(size / 2), SEEK_SET));
    EXPECT_EQ(FileHelper::get_sha1(stream, pplx::cancellation_token::none()), sha1_of(bytes));
    EXPECT_TRUE(stream->eof());
    EXPECT_EQ(stream->tell(), static_cast<int64_t>(size));
  }
}

TEST(Sha1ReadAhead, CancelledTokenRewindsThenStopsBeforeReading) {
  TempDir dir;
  auto stream = open_stream(dir.write("f", pattern(9 * kMiB)));
  ASSERT_TRUE(stream->seek(1234, SEEK_SET));
  pplx::cancellation_token_source source;
  source.cancel();
  EXPECT_THROW(FileHelper::get_sha1(stream, source.get_token()), pplx::task_canceled);
  EXPECT_EQ(stream->tell(), 0);
  EXPECT_FALSE(stream->eof());
}

// Reads that fail (a stream opened for appending only) end the hash with the stream's error.
TEST(Sha1ReadAhead, FailingReadsFailWithTheStreamsError) {
  TempDir dir;
  auto write_only = open_stream(dir.write("f", pattern(9 * kMiB)), "ab");
  try {
    FileHelper::get_sha1(write_only, pplx::cancellation_token::none());
    ADD_FAILURE() << "no error";
  } catch (const FilesystemError& e) {
    EXPECT_EQ(e.get_error_code(), EBADF);
  }
}

}  // namespace
