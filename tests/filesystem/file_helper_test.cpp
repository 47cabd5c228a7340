/*
 * Runs FileHelper against real files: hashing and measuring open streams, creating folders,
 * opening temporary files and moving them to their final names. Test data goes from pattern()
 * through a TempDir file into a stream, and sha1_of gives the digest to compare with. Failures are
 * checked by the number a FilesystemError carries, cancellation by pplx::task_canceled together
 * with the state left behind. Where log lines are part of the expected behaviour, a LogCapture
 * must exist before the call that writes them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "error/error.h"
#include "filesystem/filesystem.h"
#include "support/log_capture.h"
#include "sha1_helpers.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using tidewell::FileHelper;
using tidewell::FileStream;
using tidewell::FilesystemError;
using tidewell::test::LogCapture;
using tidewell::test::TempDir;
using tidewell::test::open_stream;
using tidewell::test::sha1_of;

// Byte i is (i * 131 + i / 7) mod 256: byte 1 is 131, byte 2 is 262 - 256 = 6, byte 7 is 918 - 768
// = 150. The product alone repeats every 256 bytes; with i / 7 the sequence repeats after 1792. As
// 16384 is no multiple of that, neighbouring 16384-byte pieces differ, and a piece skipped or
// hashed twice changes the digest.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return data;
}

TEST(GetSha1, KnownDigests) {
  TempDir dir;
  // Literal digests keep this test independent of sha1_of. The empty file covers a stream whose
  // first read already meets the end.
  EXPECT_EQ(FileHelper::get_sha1(open_stream(dir.write("empty", "")), pplx::cancellation_token::none()),
            "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(FileHelper::get_sha1(open_stream(dir.write("abc", "abc")), pplx::cancellation_token::none()),
            "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(GetSha1, WholeFileAcrossTheBufferBoundaryFromAnyPosition) {
  TempDir dir;
  // One byte below, at and above 16384, then two full pieces, then 100000 = 6 * 16384 + 1696. With
  // exact multiples the last full read does not show the end yet; only a further, empty one does.
  for (size_t size : {1u, 16383u, 16384u, 16385u, 32768u, 100000u}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size);
    auto stream = open_stream(dir.write("f" + std::to_string(size), data));
    // Starting halfway and still expecting the digest of all the data shows that get_sha1 rewinds
    // first. For size 1 the halfway point is 0.
    ASSERT_TRUE(stream->seek(static_cast<int64_t>(size / 2), SEEK_SET));
    EXPECT_EQ(FileHelper::get_sha1(stream, pplx::cancellation_token::none()), sha1_of(data));
    EXPECT_TRUE(stream->eof());
    EXPECT_EQ(stream->tell(), static_cast<int64_t>(size));
  }
}

TEST(GetSha1, CancelledTokenRewindsThenStopsBeforeReading) {
  TempDir dir;
  auto stream = open_stream(dir.write("f", pattern(50000)));
  // A start other than 0 is needed: otherwise tell() == 0 below would hold without any rewind.
  ASSERT_TRUE(stream->seek(1234, SEEK_SET));
  pplx::cancellation_token_source source;
  source.cancel();
  EXPECT_THROW(FileHelper::get_sha1(stream, source.get_token()), pplx::task_canceled);
  EXPECT_EQ(stream->tell(), 0);
  EXPECT_FALSE(stream->eof());
}

// Cancelling while a hash is under way stops it at the next piece. A FIFO makes the order
// certain: the second piece can only arrive after the token was cancelled.
TEST(GetSha1, CancelledDuringTheHashStopsAtTheNextPiece) {
  TempDir dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  pplx::cancellation_token_source source;
  std::atomic<int> outcome{0};  // 1 cancelled, 2 anything else
  // Opening a FIFO for reading blocks until a writer opens it, and the other way round, so the two
  // opens need two threads.
  std::thread hasher([&] {
    auto stream = std::make_shared<FileStream>();
    if (!stream->open(fifo, "rb")) {
      outcome = 2;
      return;
    }
    try {
      FileHelper::get_sha1(stream, source.get_token());
      outcome = 2;
    } catch (const pplx::task_canceled&) {
      outcome = 1;
    } catch (...) {
      outcome = 2;
    }
  });
  FILE* writer = std::fopen(fifo.c_str(), "wb");
  ASSERT_NE(writer, nullptr);
  const std::string piece(16384, 'p');
  ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), writer), piece.size());
  // Pushes the first piece out of the stdio buffer into the pipe, so that it is there before the
  // token is cancelled.
  std::fflush(writer);
  source.cancel();
  // The hasher may be blocked in a read, where it cannot look at the token. These bytes let that
  // read return.
  ASSERT_EQ(std::fwrite(piece.data(), 1, piece.size(), writer), piece.size());
  std::fflush(writer);
  // The writer stays open: only the cancellation can end the hash.
  EXPECT_TRUE(tidewell::test::wait_until([&] { return outcome.load() != 0; }));
  // Closing gives the hasher an end of file, so join() can return even when the wait above timed
  // out. It must come after the wait, or the hash could end without the cancellation.
  std::fclose(writer);
  hasher.join();
  EXPECT_EQ(outcome.load(), 1);
}

// A stream that can never reach its end must fail, not spin.
TEST(GetSha1, ClosedOrFailingStreamFailsWithFilesystemError) {
  TempDir dir;
  const auto path = dir.write("f", pattern(100));
  struct Case {
    const char* name;
    std::shared_ptr<FileStream> stream;
    int error_code;
  };
  // Never opened, so there is no file behind it; get_sha1 is expected to report this as EBADF.
  auto closed = std::make_shared<FileStream>();
  auto write_only = open_stream(path, "ab");  // reads fail with EBADF
  auto folder = open_stream(dir.path(), "rb");  // reads fail with EISDIR
  for (const Case& c : {Case{"closed", closed, EBADF}, Case{"write-only", write_only, EBADF},
                        Case{"folder", folder, EISDIR}}) {
    SCOPED_TRACE(c.name);
    try {
      FileHelper::get_sha1(c.stream, pplx::cancellation_token::none());
      // Reached only if nothing was thrown. EXPECT_THROW would check the type but not give access
      // to the error number.
      ADD_FAILURE() << "no error";
    } catch (const FilesystemError& e) {
      EXPECT_EQ(e.get_error_code(), c.error_code);
    }
  }
}

TEST(GetStreamSize, SizeFromAnyPositionLeavesTheStreamAtTheStart) {
  TempDir dir;
  auto stream = open_stream(dir.write("f", pattern(70000)));
  // Start, middle and end. The size must not depend on the position, and the stream is left at 0,
  // not where it was.
  for (int64_t position : {0, 12345, 70000}) {
    ASSERT_TRUE(stream->seek(position, SEEK_SET));
    EXPECT_EQ(FileHelper::get_stream_size(stream), 70000);
    EXPECT_EQ(stream->tell(), 0);
  }
  auto empty = open_stream(dir.write("e", ""));
  EXPECT_EQ(FileHelper::get_stream_size(empty), 0);
}

TEST(GetStreamSize, ClosedStreamGivesMinusOne) {
  LogCapture capture;
  EXPECT_EQ(FileHelper::get_stream_size(std::make_shared<FileStream>()), -1);
  // A closed stream logs one line per operation, so 3 is the number of stream calls the helper
  // makes here. Adding or dropping a call in get_stream_size changes it.
  EXPECT_EQ(capture.count("file is closed"), 3u) << capture.dump();
  EXPECT_TRUE(capture.contains("file->tell() return negative number", "WARNING"));
}

TEST(FileHelperPaths, NativeTextIsUnchanged) {
  EXPECT_EQ(FileHelper::get_platform_path(fs::path("/tmp/文件 a/b.txt")), "/tmp/文件 a/b.txt");
  // No normalising: the doubled and the trailing slash both stay.
  EXPECT_EQ(FileHelper::get_platform_path(fs::path("rel//x/")), "rel//x/");
}

TEST(FileHelperPaths, CreateDirectoriesAndExistence) {
  TempDir dir;
  const auto nested = dir / "a/b/c";
  EXPECT_FALSE(FileHelper::is_exists(nested));
  EXPECT_TRUE(FileHelper::create_directories(nested));
  // False means that nothing had to be created; it is not an error. Real failures throw, as the
  // path through a plain file does below.
  EXPECT_FALSE(FileHelper::create_directories(nested));
  EXPECT_TRUE(FileHelper::is_exists(nested));
  const auto file = dir.write("plain", "x");
  EXPECT_TRUE(FileHelper::is_exists(file));
  try {
    FileHelper::create_directories(file / "sub");
    ADD_FAILURE() << "no error";
  } catch (const FilesystemError& e) {
    EXPECT_EQ(e.get_error_code(), ENOTDIR);
  }
}

TEST(OpenTempFile, NewFileGetsARandomNameAndAGivenOneIsResumed) {
  TempDir dir;
  LogCapture capture;
  // An empty given path asks for a new name. It is random, so only its folder and length can be
  // checked.
  auto [fresh_path, fresh] = FileHelper::open_temp_file(dir.path(), fs::path(), pplx::cancellation_token::none());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh_path.parent_path(), dir.path());
  EXPECT_EQ(fresh_path.filename().string().size(), 36u);
  EXPECT_EQ(fresh->write("abc", 1, 3), 3u);
  // Closing writes the three buffered bytes to the file, so the second open finds them. Size 3
  // then shows that resuming did not empty it.
  fresh->close();
  EXPECT_TRUE(capture.contains("try open temp file " + fresh_path.string(), "INFO"));

  auto [resumed_path, resumed] = FileHelper::open_temp_file(dir.path(), fresh_path, pplx::cancellation_token::none());
  EXPECT_EQ(resumed_path, fresh_path);
  EXPECT_EQ(FileHelper::get_stream_size(resumed), 3);
}

TEST(OpenTempFile, UnusableGivenPathFallsBackToANewName) {
  TempDir dir;
  const auto target = dir.write("victim", "keep");
  const auto link = dir / "link.tmp";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  LogCapture capture;
  // Two ways to be unusable: the folder does not exist, or the path is a symbolic link. The link
  // is refused although its target could be opened, and the target must keep its content.
  for (const fs::path& given : {dir / "no/such/folder/x.tmp", link}) {
    auto [path, stream] = FileHelper::open_temp_file(dir.path(), given, pplx::cancellation_token::none());
    EXPECT_NE(path, given);
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(capture.contains("fail to open temp file " + given.string(), "INFO"));
  }
  EXPECT_EQ(TempDir::read(target), "keep");
}

TEST(OpenTempFile, GivesUpAfterBoundedAttemptsAndHonoursCancellation) {
  TempDir dir;
  try {
    // In a missing folder every new name fails alike, so the retries have to end and report the
    // number of the failure.
    FileHelper::open_temp_file(dir / "missing", fs::path(), pplx::cancellation_token::none());
    ADD_FAILURE() << "no error";
  } catch (const FilesystemError& e) {
    EXPECT_EQ(e.get_error_code(), ENOENT);
  }
  pplx::cancellation_token_source source;
  source.cancel();
  EXPECT_THROW(FileHelper::open_temp_file(dir.path(), fs::path(), source.get_token()), pplx::task_canceled);
  // A cancelled call must not leave an empty file behind.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(RenameTempFile, PicksTheFirstFreeNameAndNeverReplaces) {
  TempDir dir;
  const auto target_dir = dir / "out";
  fs::create_directories(target_dir / "c.txt");  // a folder counts as taken
  TempDir::read(dir.write("out/a.txt", "old a"));
  dir.write("out/a(1).txt", "old a1");
  LogCapture capture;

  const auto temp = dir.write("t1", "new");
  // a.txt and a(1).txt are taken, so the third try, a(2).txt, wins. The number goes before the
  // extension.
  EXPECT_EQ(FileHelper::rename_temp_file(temp, target_dir, "a.txt", pplx::cancellation_token::none()), "a(2).txt");
  // One line per taken name. Counted here because the taken c.txt further down would add to it.
  EXPECT_EQ(capture.count("target exists."), 2u) << capture.dump();
  EXPECT_TRUE(capture.contains("rename temp path " + temp.string() + " to " + (target_dir / "a(2).txt").string(),
                               "INFO"));
  EXPECT_EQ(TempDir::read(target_dir / "a.txt"), "old a");
  EXPECT_EQ(TempDir::read(target_dir / "a(1).txt"), "old a1");
  EXPECT_EQ(TempDir::read(target_dir / "a(2).txt"), "new");
  EXPECT_FALSE(fs::exists(temp));

  EXPECT_EQ(FileHelper::rename_temp_file(dir.write("t2", "b"), target_dir, "b", pplx::cancellation_token::none()), "b");
  EXPECT_EQ(FileHelper::rename_temp_file(dir.write("t3", "c"), target_dir, "c.txt", pplx::cancellation_token::none()),
            "c(1).txt");
  // Only the last component of the wanted name is used.
  EXPECT_EQ(FileHelper::rename_temp_file(dir.write("t4", "y"), target_dir, "x/../../y.txt",
                                         pplx::cancellation_token::none()),
            "y.txt");
  // The file is in target_dir itself: the ".." parts of the wanted name did not lead out of it.
  EXPECT_EQ(TempDir::read(target_dir / "y.txt"), "y");
}

TEST(RenameTempFile, CancelledTokenLeavesTheTemporaryFile) {
  TempDir dir;
  const auto temp = dir.write("t", "data");
  pplx::cancellation_token_source source;
  source.cancel();
  EXPECT_THROW(FileHelper::rename_temp_file(temp, dir.path(), "a.txt", source.get_token()), pplx::task_canceled);
  // The data must survive a cancelled rename, since the temporary file is its only copy.
  EXPECT_TRUE(fs::exists(temp));
}

}  // namespace
