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
  // Cuts the file to `size` bytes (buffered bytes are flushed first) and sets the position to
  // `size`. A download answered in full to a ranged request, or one that grew past its total,
  // starts its bytes over with this (an "ab+" stream cannot overwrite).
  bool truncate(int64_t size);
  // errno of the last failed operation; 0 until one fails.
  int last_error_code() const;

 private:
  std::mutex mutex_;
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
