#include "filesystem/filesystem.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "api/hex.h"
#include "api/logging.h"
#include "error/error.h"
#include "transfer_manager/uuid_generator.h"

namespace tidewell {

namespace {

// Whole-file hashing reads in large pieces: fewer calls, and the digest runs on long runs.
constexpr size_t kSha1BufferSize = 1 << 20;
// From this size on, a thread of its own reads the pieces while the caller hashes the ones
// before, so that copying the file into memory is off the hashing thread. Below it, starting
// the thread costs more than it saves.
constexpr int64_t kSha1ReadAheadMinSize = int64_t{8} << 20;
// Pieces the reading thread may be ahead of the hashing one (and pieces in memory).
constexpr size_t kSha1ReadAheadPieces = 3;

std::string finish_sha1(EVP_MD_CTX* context) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest, &length) != 1) throw UnknownError("cannot finish a SHA-1 digest");
  return to_lower_hex(digest, length);
}

// One piece read by the reading thread, with the stream's state right after the read.
struct Sha1Piece {
  std::unique_ptr<unsigned char[]> data;
  size_t size = 0;
  bool eof = false;
  bool error = false;
  int error_code = 0;
};

// Feeds the stream from its current position to its end into `context`, the reads on a
// thread of their own. The pieces are judged in order as the one-thread loop of
// FileHelper::get_sha1 judges its reads: cancelled before each piece, a piece read with the
// error flag set fails with the stream's error, a read of nothing that is not the end fails.
void digest_with_read_ahead(FileStream& file, EVP_MD_CTX* context, const pplx::cancellation_token& token) {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::unique_ptr<unsigned char[]>> spare;
  std::deque<Sha1Piece> ready;
  bool stop = false;
  for (size_t i = 0; i < kSha1ReadAheadPieces; ++i) spare.emplace_back(new unsigned char[kSha1BufferSize]);

  std::thread reader([&] {
    for (;;) {
      Sha1Piece piece;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return stop || !spare.empty(); });
        if (stop) return;
        piece.data = std::move(spare.back());
        spare.pop_back();
      }
      piece.size = file.read(piece.data.get(), 1, kSha1BufferSize);
      piece.eof = file.eof();
      piece.error = file.error();
      piece.error_code = file.last_error_code();
      const bool last = piece.eof || piece.error || piece.size == 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        ready.push_back(std::move(piece));
      }
      changed.notify_all();
      if (last) return;
    }
  });
  // Every way out stops the reader and waits for it: it reads the caller's stream.
  struct Join {
    std::mutex& mutex;
    std::condition_variable& changed;
    bool& stop;
    std::thread& reader;
    ~Join() {
      {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      changed.notify_all();
      reader.join();
    }
  } join{mutex, changed, stop, reader};

  for (;;) {
    if (token.is_canceled()) pplx::cancel_current_task();
    Sha1Piece piece;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [&] { return !ready.empty(); });
      piece = std::move(ready.front());
      ready.pop_front();
    }
    if (piece.size > 0) {
      EVP_DigestUpdate(context, piece.data.get(), piece.size);
    } else if (!piece.eof) {
      throw FilesystemError(piece.error ? piece.error_code : EBADF);
    }
    // A read error can come together with the end-of-file indicator; never hash a partial file.
    if (piece.error) throw FilesystemError(piece.error_code);
    if (piece.eof) return;
    {
      std::lock_guard<std::mutex> lock(mutex);
      spare.push_back(std::move(piece.data));
    }
    changed.notify_all();
  }
}

constexpr int kTempFileAttempts = 10;
constexpr int kRenameAttempts = 100;
constexpr auto kRenameRetryPause = std::chrono::milliseconds(200);

}  // namespace

// FileStream

FileStream::FileStream() = default;

FileStream::~FileStream() {
  if (file_ != nullptr) std::fclose(file_);
}

bool FileStream::open(const fs::path& path, const std::string& mode) {
  // The stream is opened before it is shared, but the lock keeps a late open from racing with
  // a reader; it is a leaf lock like every other use of mutex_.
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
    last_errno_ = 0;
  }
  file_ = std::fopen(path.c_str(), mode.c_str());
  if (file_ == nullptr) {
    last_errno_ = errno;
    LOG_WARN("open {} {} get error: {}", path.string(), mode, last_errno_.load());
    return false;
  }
  return true;
}

bool FileStream::open_regular(const fs::path& path) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
    last_errno_ = 0;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int error = fd < 0 ? errno : 0;
  if (fd >= 0) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      error = errno;
    } else if (!S_ISREG(status.st_mode)) {
      error = S_ISDIR(status.st_mode) ? EISDIR : ENXIO;
    } else {
      // Reads of a regular file never wait; blocking mode is restored for stdio all the same.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      file_ = ::fdopen(fd, "rb");
      if (file_ == nullptr) error = errno;
    }
    if (file_ == nullptr) ::close(fd);
  }
  if (file_ == nullptr) {
    last_errno_ = error;
    LOG_WARN("open {} {} get error: {}", path.string(), "rb", error);
    return false;
  }
  return true;
}

void FileStream::close() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ != nullptr) {
    std::fclose(file_);
    file_ = nullptr;
  }
}

int64_t FileStream::tell() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return -1;
  }
  const off_t position = ftello(file_);
  if (position < 0) {
    last_errno_ = errno;
    LOG_WARN("tell return {}, get error: {}", -1, last_errno_.load());
    return -1;
  }
  return static_cast<int64_t>(position);
}

bool FileStream::seek(int64_t offset, int32_t origin) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return false;
  }
  if (fseeko(file_, static_cast<off_t>(offset), origin) != 0) {
    last_errno_ = errno;
    LOG_WARN("seek {} {} return {}, get error: {}", offset, origin, false, last_errno_.load());
    return false;
  }
  return true;
}

bool FileStream::eof() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return false;
  }
  return std::feof(file_) != 0;
}

bool FileStream::error() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return false;
  }
  return std::ferror(file_) != 0;
}

size_t FileStream::read(void* buffer, size_t size, size_t count) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return 0;
  }
  const size_t result = std::fread(buffer, size, count, file_);
  if (result == 0 && std::ferror(file_) != 0) {
    last_errno_ = errno;
    LOG_WARN("read {}*{} return {}, get error: {}", size, count, 0, last_errno_.load());
  }
  return result;
}

size_t FileStream::write(const void* data, size_t size, size_t count) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return 0;
  }
  const size_t result = std::fwrite(data, size, count, file_);
  if (result < count) {
    last_errno_ = errno;
    LOG_WARN("write {}*{} return {}, get error: {}", size, count, result, last_errno_.load());
  }
  return result;
}

int64_t FileStream::read_at(int64_t offset, void* buffer, size_t count) {
  // pread leaves the stream's position alone: reads at offsets share the lock.
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return -1;
  }
  const int fd = fileno(file_);
  auto* out = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t got = ::pread(fd, out + done, count - done, static_cast<off_t>(offset) + static_cast<off_t>(done));
    if (got < 0) {
      if (errno == EINTR) continue;
      last_errno_ = errno;
      LOG_WARN("read at {} {} return {}, get error: {}", offset, count, -1, last_errno_.load());
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t FileStream::handle_size() {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return -1;
  }
  struct stat status {};
  if (::fstat(fileno(file_), &status) != 0) {
    last_errno_ = errno;
    LOG_WARN("fstat return {}, get error: {}", -1, last_errno_.load());
    return -1;
  }
  return static_cast<int64_t>(status.st_size);
}

bool FileStream::truncate(int64_t size) {
  std::lock_guard<std::shared_mutex> lock(mutex_);
  if (file_ == nullptr) {
    LOG_WARN("file is closed");
    return false;
  }
  int result = 0;
  if (size < 0) {
    result = -1;
    errno = EINVAL;
  } else if (std::fflush(file_) != 0 || ::ftruncate(fileno(file_), static_cast<off_t>(size)) != 0 ||
             fseeko(file_, static_cast<off_t>(size), SEEK_SET) != 0) {
    result = -1;
  }
  if (result != 0) {
    last_errno_ = errno;
    LOG_WARN("truncate {} return {}, get error: {}", size, false, last_errno_.load());
    return false;
  }
  return true;
}

int FileStream::last_error_code() const { return last_errno_.load(); }

// FileHelper

std::string FileHelper::get_platform_path(const fs::path& path) { return path.native(); }

std::string FileHelper::get_sha1(std::shared_ptr<FileStream> file, pplx::cancellation_token token) {
  if (!file) throw FilesystemError(EBADF);
  file->seek(0, SEEK_SET);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha1(), nullptr) != 1) {
    throw UnknownError("cannot start a SHA-1 digest");
  }
  // A small file gets a buffer of its own size (plus the byte that finds the end), not the
  // whole piece; the buffer is not zero-filled, reads fill it.
  size_t buffer_size = kSha1BufferSize;
  const int64_t total = file->handle_size();
  if (total >= kSha1ReadAheadMinSize) {
    if (token.is_canceled()) pplx::cancel_current_task();
    digest_with_read_ahead(*file, context.get(), token);
    return finish_sha1(context.get());
  }
  if (total >= 0 && static_cast<uint64_t>(total) < buffer_size) buffer_size = static_cast<size_t>(total) + 1;
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[buffer_size]);

  while (!file->eof()) {
    if (token.is_canceled()) pplx::cancel_current_task();
    if (file->error()) throw FilesystemError(file->last_error_code());
    const size_t read = file->read(buffer.get(), 1, buffer_size);
    if (read > 0) {
      EVP_DigestUpdate(context.get(), buffer.get(), read);
    } else if (!file->eof()) {
      // A read of nothing that is not the end of the file: the stream failed or is closed.
      // Either way it would never reach its end, so stop here instead of looping.
      if (file->error()) throw FilesystemError(file->last_error_code());
      throw FilesystemError(EBADF);
    }
  }
  // A read error can come together with the end-of-file indicator; never hash a partial file.
  if (file->error()) throw FilesystemError(file->last_error_code());
  return finish_sha1(context.get());
}

int64_t FileHelper::get_stream_size(std::shared_ptr<FileStream> file) {
  if (!file) return -1;
  file->seek(0, SEEK_END);
  const int64_t size = file->tell();
  file->seek(0, SEEK_SET);
  if (size < 0) LOG_WARN("file->tell() return negative number");
  return size;
}

std::string FileHelper::non_regular_kind(const fs::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return std::string();
  if (S_ISREG(status.st_mode)) return std::string();
  if (S_ISDIR(status.st_mode)) return "folder";
  if (S_ISFIFO(status.st_mode)) return "FIFO";
  if (S_ISSOCK(status.st_mode)) return "socket";
  if (S_ISCHR(status.st_mode)) return "character device";
  if (S_ISBLK(status.st_mode)) return "block device";
  return "special file";
}

bool FileHelper::create_directories(const fs::path& path) {
  std::error_code ec;
  const bool created = fs::create_directories(path, ec);
  if (ec) throw FilesystemError(ec.value());
  return created;
}

bool FileHelper::is_exists(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (status.type() == fs::file_type::not_found) return false;
  if (ec) throw FilesystemError(ec.value());
  return true;
}

std::tuple<fs::path, std::shared_ptr<FileStream>> FileHelper::open_temp_file(
    const fs::path& dir, const fs::path& temp_path, pplx::cancellation_token token) {
  static auto& generator = *new UuidGenerator;

  fs::path path = temp_path;
  // Resuming appends to the given file; a fresh file gets a new random name and is created
  // exclusively ("x"), so neither an existing file nor a planted link is ever reused.
  std::string mode = "ab+";
  if (path.empty()) {
    path = dir / generator.generate_uuid_str();
    mode = "wb+x";
  }
  int last_error = 0;
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    if (token.is_canceled()) pplx::cancel_current_task();
    LOG_INFO("try open temp file {}", path.string());
    auto stream = std::make_shared<FileStream>();
    struct stat link_status {};
    const bool is_link = mode == "ab+" && ::lstat(path.c_str(), &link_status) == 0 &&
                         S_ISLNK(link_status.st_mode);
    if (!is_link && stream->open(path, mode)) return {path, stream};
    last_error = is_link ? ELOOP : stream->last_error_code();
    if (last_error == EACCES && mode != "ab+") throw FilesystemError(last_error);
    LOG_INFO("fail to open temp file {}", path.string());
    path = dir / generator.generate_uuid_str();
    mode = "wb+x";
  }
  throw FilesystemError(last_error);
}

namespace {

// Renames without ever replacing an existing target. Returns 0 or an errno value.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  // The file system cannot rename exclusively: a hard link fails when the target exists.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

}  // namespace

std::string FileHelper::rename_temp_file(const fs::path& temp_path, const fs::path& dir,
                                         const std::string& name,
                                         pplx::cancellation_token token) {
  const fs::path wanted = fs::path(name).filename();
  const std::string stem = wanted.stem().string();
  const std::string extension = wanted.extension().string();

  int counter = 0;
  std::string candidate = wanted.string();
  int last_error = 0;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (token.is_canceled()) pplx::cancel_current_task();
    const fs::path target = dir / candidate;
    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    if (ec && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error(ec.message(), target, ec);
    }
    bool next_name = true;
    if (status.type() == fs::file_type::not_found) {
      if (temp_path.lexically_normal() == target.lexically_normal()) return candidate;
      last_error = rename_no_replace(temp_path, target);
      if (last_error == 0) {
        LOG_INFO("rename temp path {} to {}", temp_path.string(), target.string());
        return candidate;
      }
      const std::error_condition condition =
          std::generic_category().default_error_condition(last_error);
      LOG_WARN("fail to rename temp path {} to {}. error: {} {}", temp_path.string(),
               target.string(), condition.value(), condition.message());
      if (last_error == EACCES) {
        std::this_thread::sleep_for(kRenameRetryPause);
        next_name = false;
      }
    } else {
      last_error = EEXIST;
      LOG_WARN("fail to rename temp path {} to {}. target exists.", temp_path.string(),
               target.string());
    }
    if (next_name) {
      ++counter;
      candidate = stem + "(" + std::to_string(counter) + ")" + extension;
      std::this_thread::sleep_for(kRenameRetryPause);
    }
  }
  throw FilesystemError(last_error);
}

}  // namespace tidewell
