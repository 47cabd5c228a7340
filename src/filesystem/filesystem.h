#pragma once
// The one way tidewell touches file contents (FileStream) and the static file helpers
// (FileHelper): whole-file SHA-1, stream size, native path text, folders and temporary files.
#include <pplx/pplxtasks.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>

namespace tidewell {

namespace fs = std::filesystem;

// A stdio file behind a mutex, shared through std::shared_ptr by the code that opened it, the
// HTTP bodies that read or write it and the file helpers. It never throws: every failure is a
// result value, a kept error number (last_error_code) and one warning line.
class FileStream {
 public:
  FileStream();
  ~FileStream();
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  // Closes a file still open (resetting the kept error number), then opens `path` with the
  // stdio `mode` ("rb", "ab+", "wb+"). True when the file is open.
  bool open(const fs::path& path, const std::string& mode);
  // Opens `path` for reading ("rb") only when it is a regular file (or a link to one). The open
  // never waits (a FIFO without a writer does not block it) and the kind is checked on the
  // handle itself, so a path swapped for another kind after a caller's check is refused too:
  // EISDIR for a folder, ENXIO for any other kind, kept as the error number.
  bool open_regular(const fs::path& path);
  // Closes the file when one is open. The kept error number is left as it is.
  void close();
  // Position in bytes, or -1.
  int64_t tell();
  // stdio origins: 0 start, 1 current position, 2 end.
  bool seek(int64_t offset, int32_t origin);
  bool eof();
  bool error();
  size_t read(void* buffer, size_t size, size_t count);
  size_t write(const void* data, size_t size, size_t count);
  // Reads up to `count` bytes at `offset` without moving the stream's position; fewer only at
  // the end of the file. The byte count, or -1 on a read error or a closed stream.
  int64_t read_at(int64_t offset, void* buffer, size_t count);
  // Size of the open file as its handle sees it (the file the bytes come from, even when its
  // path was since renamed, replaced or removed); -1 when closed or when it cannot be told.
  int64_t handle_size();
  // Cuts the file to `size` bytes (buffered bytes are flushed first) and sets the position to
  // `size`. A download answered in full to a ranged request, or one that grew past its total,
  // starts its bytes over with this (an "ab+" stream cannot overwrite).
  bool truncate(int64_t size);
  // errno of the last failed operation; 0 until one fails.
  int last_error_code() const;

 private:
  // Held shared by read_at (positional reads run side by side), exclusively by everything else.
  std::shared_mutex mutex_;
  FILE* file_ = nullptr;
  std::atomic<int> last_errno_{0};
};

class FileHelper {
 public:
  // The path's native text (UTF-8 with "/" separators), unchanged.
  static std::string get_platform_path(const fs::path& path);
  // SHA-1 of the whole file as 40 lower-case hex digits. Throws pplx::task_canceled when the
  // token is cancelled and FilesystemError when the stream cannot be read (closed or failing).
  // The stream is left at its end.
  static std::string get_sha1(std::shared_ptr<FileStream> file, pplx::cancellation_token token);
  // Size of the file in bytes (negative when it cannot be told); leaves the stream at offset 0.
  static int64_t get_stream_size(std::shared_ptr<FileStream> file);
  // What `path` is when it is no regular file, told from its status (links followed) without
  // opening it: "folder", "FIFO", "socket", "character device", "block device" or "special
  // file". Empty for a regular file and for a path whose status cannot be read (opening it then
  // tells why). Sources of uploads are refused with it before anything opens them: reading a
  // device never ends and opening a FIFO waits for a writer.
  static std::string non_regular_kind(const fs::path& path);

  // Creates the folder and its missing parents; true when a folder was created.
  // Throws FilesystemError on failure.
  static bool create_directories(const fs::path& path);
  // True unless the path is not found; throws FilesystemError when its status cannot be read.
  static bool is_exists(const fs::path& path);
  // Opens a temporary file in `dir`: `temp_path` in mode "ab+" when given, else a new random
  // name in mode "wb+". Returns the path used and the open stream.
  static std::tuple<fs::path, std::shared_ptr<FileStream>> open_temp_file(
      const fs::path& dir, const fs::path& temp_path, pplx::cancellation_token token);
  // Moves a finished temporary file into `dir` under `name`, or under name(n).ext when that is
  // taken; never replaces an existing file. Returns the name finally used.
  static std::string rename_temp_file(const fs::path& temp_path, const fs::path& dir,
                                      const std::string& name, pplx::cancellation_token token);
};

}  // namespace tidewell
