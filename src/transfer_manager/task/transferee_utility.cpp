#include "transfer_manager/task/transferee_utility.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "api/json_helper.h"
#include "api/logging.h"
#include "error/error.h"
#include "filesystem/filesystem.h"
#include "transfer_manager/uuid_generator.h"

namespace tidewell::transferee_utility {

namespace {

// A file that stays locked is retried this many times (200 ms apart) before the rename gives up.
constexpr int kRenameAccessRetries = 25;
// Other rename failures (not a taken name) tolerated before the rename gives up.
constexpr int kRenameOtherFailures = 5;
// Names tried before the rename gives up: stem.ext, stem(1).ext, ... stem(9999).ext.
constexpr int kRenameMaxCounter = 9999;
// A locked file is removed at most this many more times (50 ms apart).
constexpr int kRemoveAccessRetries = 20;
// Attempts of open_temp_path before it gives up.
constexpr int kOpenTempAttempts = 20;

std::string task_prefix(int64_t task_id) { return fmt::format("task[{}] ", task_id); }

// Moves `from` to `to` unless `to` already exists (as anything, a dangling link included).
// Returns 0 on success, else the error number (EEXIST for a taken name).
int rename_no_replace(const fs::path& from, const fs::path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int rename_error = errno;
  if (rename_error != EINVAL && rename_error != ENOSYS && rename_error != ENOTSUP) return rename_error;
#endif
  // The file system cannot rename without replacing: a hard link fails on a taken name.
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int link_error = errno;
    if (link_error != EPERM && link_error != ENOTSUP && link_error != ENOSYS) {
      return link_error;
    }
    // No hard links either (FAT drives): reserve the name with an exclusively created
    // placeholder, then move the file over that placeholder only.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno;
    ::close(fd);
    if (::rename(from.c_str(), to.c_str()) != 0) {
      const int rename_error = errno;
      ::unlink(to.c_str());
      return rename_error;
    }
    return 0;
  }
  if (::unlink(from.c_str()) != 0) {
    const int unlink_error = errno;
    ::unlink(to.c_str());
    return unlink_error;
  }
  return 0;
}

// Gives `from` the second name `to`, never replacing what is there; on a file system without
// hard links the file is moved instead (`linked` false). 0 or the errno value.
int link_no_replace(const fs::path& from, const fs::path& to, bool& linked) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    linked = true;
    return 0;
  }
  const int link_error = errno;
  if (link_error != EPERM && link_error != ENOTSUP && link_error != ENOSYS && link_error != EMLINK) {
    return link_error;
  }
  linked = false;
  return rename_no_replace(from, to);
}

std::string apply_watermark_rule(const std::string& name) {
  fs::path file = fs::path(name);
  const std::string ext = file.extension().string();
  if (ext.empty()) return name;
  if (std::find(ignore_ext_lists_of_watermark.begin(), ignore_ext_lists_of_watermark.end(), ext) !=
      ignore_ext_lists_of_watermark.end()) {
    return name;
  }
  return file.stem().string() + ".pdf";
}

struct RenameOptions {
  std::string prefix;  // "task[{}] " or empty
  bool cancellable = true;
  bool log_success = false;
  bool wait_before_next_name = false;
  bool watermark = false;
  // Set: the temporary file keeps its name and gets the final one as a second link (see
  // link_temp_file_to_target); tells whether it did.
  bool* linked = nullptr;
};

std::string rename_attempts(const std::string& temp_path, const std::string& target_folder,
                            const std::string& name, const pplx::cancellation_token& token,
                            const RenameOptions& options) {
  if (name.find('\0') != std::string::npos) {
    LOG_ERROR("{}file name contains a NUL character, can not rename temp path {}", options.prefix, temp_path);
    throw FilesystemError(EINVAL);
  }
  // Only the last component of the wanted name is used: the file always lands directly in the folder.
  std::string wanted = name;
  const auto slash = wanted.find_last_of('/');
  if (slash != std::string::npos) wanted = wanted.substr(slash + 1);
  if (options.watermark) wanted = apply_watermark_rule(wanted);

  const fs::path wanted_path(wanted);
  const std::string stem = wanted_path.stem().string();
  const std::string ext = wanted_path.extension().string();
  const fs::path folder(target_folder);
  const fs::path temp(temp_path);

  int counter = 0;
  int access_retries = 0;
  int other_failures = 0;
  std::string candidate = wanted;
  for (;;) {
    if (options.cancellable && token.is_canceled()) pplx::cancel_current_task();
    const fs::path target = folder / candidate;
    // An empty name, "." and ".." name the folder itself or its parent: such a name is taken.
    const bool usable = is_safe_path_component(candidate);
    if (usable && temp.lexically_normal() == target.lexically_normal()) {
      if (options.linked != nullptr) *options.linked = false;  // the temporary name is the final one
      return candidate;
    }

    std::error_code status_error;
    const fs::file_status status = fs::status(target, status_error);
    if (status_error && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("can not read the status of the rename target", target, status_error);
    }
    if (usable && options.linked != nullptr && fs::is_regular_file(status) && same_regular_file(temp, target)) {
      // An earlier start linked the file here and ended before its result was stored.
      *options.linked = true;
      return candidate;
    }
    if (usable && !fs::exists(status)) {
      // The target may have appeared since the status was read: the rename never replaces it.
      const int error =
          options.linked != nullptr ? link_no_replace(temp, target, *options.linked) : rename_no_replace(temp, target);
      if (error == 0) {
        if (options.log_success) {
          LOG_INFO("{}rename temp path {} to {}", options.prefix, temp.string(), target.string());
        }
        return candidate;
      }
      if (error == EEXIST) {
        LOG_WARN("{}fail to rename temp path {} to {}. target exists.", options.prefix, temp.string(),
                 target.string());
      } else {
        const std::error_code code(error, std::generic_category());
        LOG_WARN("{}fail to rename temp path {} to {}. error: {} {}", options.prefix, temp.string(),
                 target.string(), code.default_error_condition().value(), code.message());
        if (error == EACCES) {
          if (++access_retries > kRenameAccessRetries) throw FilesystemError(EACCES);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          continue;  // the same name again
        }
        // A failure that is not about the name (a missing temporary file, a read-only folder)
        // fails for every name: give up after a few.
        if (++other_failures > kRenameOtherFailures) throw FilesystemError(error);
      }
    } else {
      LOG_WARN("{}fail to rename temp path {} to {}. target exists.", options.prefix, temp.string(),
               target.string());
    }

    if (++counter > kRenameMaxCounter) {
      LOG_ERROR("{}no free name for {} in {}", options.prefix, wanted, folder.string());
      throw FilesystemError(EEXIST);
    }
    candidate = fmt::format("{}({}){}", stem, counter, ext);
    if (options.wait_before_next_name) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

// Set while a reader other than the default is installed; read without the mutex so that the
// walks pay nothing for the default.
std::atomic<bool> custom_flags_reader_set{false};
std::mutex flags_reader_mutex;
// State below is protected by flags_reader_mutex (a reader is called on a copy, without it).
// Never destroyed: a folder scan on a pool thread may still read it while the exit handlers run.
FileFlagsReader& flags_reader = *new FileFlagsReader;

uint32_t read_file_flags(const fs::path& path) {
  if (!custom_flags_reader_set.load(std::memory_order_acquire)) return 0;
  FileFlagsReader reader;
  {
    std::lock_guard<std::mutex> lock(flags_reader_mutex);
    reader = flags_reader;
  }
  return reader ? reader(path) : 0;
}

// Identity of a folder with links resolved, to recognise a link back into the walk.
struct FolderId {
  dev_t device;
  ino_t inode;
  bool operator==(const FolderId& other) const { return device == other.device && inode == other.inode; }
};

bool folder_id_of(const fs::path& path, FolderId& id) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  id = FolderId{info.st_dev, info.st_ino};
  return true;
}

// The folders entered on the way down to a folder, innermost last.
struct Ancestry {
  FolderId id;
  std::shared_ptr<const Ancestry> parent;
};

bool is_in_ancestry(const std::shared_ptr<const Ancestry>& chain, const FolderId& id) {
  for (auto node = chain; node; node = node->parent) {
    if (node->id == id) return true;
  }
  return false;
}

// A link that leads back to the root or to a folder above it is listed but not entered.
bool closes_cycle(const fs::path& folder, const std::shared_ptr<const Ancestry>& chain) {
  FolderId id{};
  if (!folder_id_of(folder, id)) return false;
  return is_in_ancestry(chain, id);
}

std::shared_ptr<const Ancestry> extend(const fs::path& folder, const std::shared_ptr<const Ancestry>& chain) {
  FolderId id{};
  if (!folder_id_of(folder, id)) return chain;
  return std::make_shared<const Ancestry>(Ancestry{id, chain});
}

template <typename Levels, typename Append>
void traverse_levels(const fs::path& folder, Levels& levels, bool include_hidden, int depth,
                     const std::shared_ptr<const Ancestry>& chain, const Append& append) {
  const fs::file_status status = fs::status(folder);  // throws unless found or not found
  if (!fs::is_directory(status)) return;
  (void)levels[depth];  // every folder entered has its own depth's entry
  const auto own_chain = extend(folder, chain);
  // A folder that cannot be listed adds nothing below it; the walk goes on elsewhere.
  std::error_code list_error;
  fs::directory_iterator it(folder, list_error);
  for (const fs::directory_iterator end; !list_error && it != end; it.increment(list_error)) {
    const fs::path entry = it->path();
    // An entry whose status cannot be read (a link loop, a dangling link) is no folder.
    std::error_code status_error;
    if (!fs::is_directory(fs::status(entry, status_error)) || status_error) continue;
    if (!include_hidden && is_hidden_file(entry)) {
      LOG_WARN("path = {} is hidden file/folder", entry.string());
      continue;
    }
    append(levels[depth], folder, entry);
    if (closes_cycle(entry, own_chain)) continue;
    traverse_levels(entry, levels, include_hidden, depth + 1, own_chain, append);
  }
  if (list_error) LOG_WARN("can not list folder {}: {}", folder.string(), to_string(list_error));
}

// Whether the entry itself (a link not followed) still exists: one that is gone was removed
// while the walk ran and is nothing left out. An entry that cannot be examined counts as there.
bool still_there(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() != fs::file_type::not_found;
}

bool read_path_id(const json& element, int64_t& id) {
  if (element.is_number_float()) {
    const double value = element.get<double>();
    if (!std::isfinite(value) || value >= 9223372036854775807.0 || value < -9223372036854775807.0) {
      return false;
    }
    id = static_cast<int64_t>(value);
    return true;
  }
  id = element.get<int64_t>();  // a non-number throws the JSON library's type error 302
  return true;
}

}  // namespace

// Never destroyed, for the same reason as the flags reader.
const std::vector<std::string>& ignore_ext_lists_of_watermark = *new std::vector<std::string>{
    ".png", ".jpg", ".jpeg", ".jpf", ".jp2", ".gif", ".bmp", ".aix", ".ico", ".tif", ".tiff", ".ps", ".eps"};

int get_task_status_index(TaskStatus status) {
  switch (static_cast<int32_t>(status)) {
    case 0:
      return 2;
    case 1:
    case 2:
    case 3:
      return 1;
    default:
      return INT_MAX;
  }
}

std::string rename_temp_file_to_target_new(int64_t task_id, const std::string& temp_path,
                                           const std::string& target_folder, const std::string& name,
                                           pplx::cancellation_token token) {
  RenameOptions options;
  options.prefix = task_prefix(task_id);
  return rename_attempts(temp_path, target_folder, name, token, options);
}

std::string link_temp_file_to_target(int64_t task_id, const std::string& temp_path, const std::string& target_folder,
                                     const std::string& name, pplx::cancellation_token token, bool& linked) {
  RenameOptions options;
  options.prefix = task_prefix(task_id);
  linked = false;
  options.linked = &linked;
  return rename_attempts(temp_path, target_folder, name, token, options);
}

namespace {

// Whether `path` is a regular file (not followed if a link) that is the file `known` describes.
bool is_same_regular_file(const fs::path& path, const struct stat& known) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_dev == known.st_dev &&
         info.st_ino == known.st_ino;
}

}  // namespace

bool same_regular_file(const fs::path& a, const fs::path& b) {
  struct stat first {};
  return ::lstat(a.c_str(), &first) == 0 && S_ISREG(first.st_mode) && is_same_regular_file(b, first);
}

std::string find_other_link(const std::string& temp_path) {
  const fs::path temp(temp_path);
  struct stat info {};
  if (::lstat(temp.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink < 2) return std::string();
  std::error_code error;
  for (fs::directory_iterator it(temp.parent_path(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename() != temp.filename() && is_same_regular_file(it->path(), info)) {
      return it->path().filename().string();
    }
  }
  return std::string();
}

std::string rename_temp_file_to_target(int64_t task_id, const std::string& temp_path,
                                       const std::string& target_folder, const std::string& name,
                                       pplx::cancellation_token token, bool watermark) {
  RenameOptions options;
  options.prefix = task_prefix(task_id);
  options.watermark = watermark;
  return rename_attempts(temp_path, target_folder, name, token, options);
}

std::string rename_temp_file_to_target_ex(int64_t task_id, const std::string& temp_path,
                                          const std::string& target_folder, const std::string& name,
                                          bool watermark) {
  RenameOptions options;
  options.prefix = task_prefix(task_id);
  options.watermark = watermark;
  options.cancellable = false;
  options.log_success = true;
  options.wait_before_next_name = true;
  return rename_attempts(temp_path, target_folder, name, pplx::cancellation_token::none(), options);
}

std::shared_ptr<FileStream> open_temp_path(int64_t task_id, const std::string& folder,
                                           const std::string& given_temp_path,
                                           pplx::cancellation_token token, std::string& chosen_temp_path,
                                           UuidGenerator& uuid_generator, bool start_afresh) {
  const std::string prefix = task_prefix(task_id);
  fs::path path;
  std::string mode;
  if (!given_temp_path.empty()) {
    path = given_temp_path;
    mode = start_afresh ? "wb+" : "ab+";
    LOG_INFO("{}temp_path is {}", prefix, path.string());
  } else {
    path = fs::path(folder) / uuid_generator.generate_uuid_str();
    mode = "wb+";
    LOG_INFO("{}origin_temp_path is empty. generate it", prefix);
  }
  for (int attempt = 0; attempt < kOpenTempAttempts; ++attempt) {
    if (token.is_canceled()) pplx::cancel_current_task();
    LOG_INFO("{}try open temp file {}", prefix, path.string());
    // Never follow a link planted where the temporary file goes; new files are created exclusively.
    struct stat link_info {};
    const bool is_link = ::lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode);
    bool opened = false;
    int error = 0;
    auto stream = std::make_shared<FileStream>();
    if (is_link) {
      error = ELOOP;
    } else {
      if (mode == "wb+") {
        std::error_code ignored;
        if (!given_temp_path.empty() && path == fs::path(given_temp_path)) fs::remove(path, ignored);
        opened = stream->open(path, "wb+x");
      } else {
        opened = stream->open(path, mode);
      }
      if (!opened) error = stream->last_error_code();
    }
    if (opened) {
      chosen_temp_path = FileHelper::get_platform_path(path);
      return stream;
    }
    if (error == EACCES && mode == "wb+") throw FilesystemError(EACCES);
    LOG_INFO("{}fail to open temp file {}", prefix, path.string());
    path = fs::path(folder) / uuid_generator.generate_uuid_str();
    mode = "wb+";
  }
  throw FilesystemError(EEXIST);
}

bool remove_file(const std::string& path) {
  for (int retries = 0;; ++retries) {
    std::error_code error;
    if (fs::remove(fs::path(path), error)) {
      LOG_INFO("remove {} successfully", path);
      return true;
    }
    LOG_INFO("remove {} get error: {}", path, to_string(error));
    if (!error) return true;  // nothing was there
    if (error != std::errc::permission_denied || retries >= kRemoveAccessRetries) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool is_hidden_file(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  if ((read_file_flags(path) & kHiddenFlag) != 0) return true;
  const std::string name = path.filename().string();
  return !name.empty() && name[0] == '.';
}

void trim_space(std::string& text) {
  if (text.empty()) return;
  const auto first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  const auto last = text.find_last_not_of(' ');
  text = text.substr(first, last - first + 1);
  if (!text.empty() && text.back() == '.') text.pop_back();
}

std::string to_string(const std::error_code& error) {
  const std::error_condition condition = error.default_error_condition();
  return fmt::format("{} {}", condition.value(), condition.message());
}

void set_file_flags_reader(FileFlagsReader reader) {
  std::lock_guard<std::mutex> lock(flags_reader_mutex);
  flags_reader = std::move(reader);
  custom_flags_reader_set.store(static_cast<bool>(flags_reader), std::memory_order_release);
}

LocalTree build_local_tree_ex(const fs::path& root, pplx::cancellation_token token, bool skip_hidden) {
  LocalTree tree;
  struct Pending {
    fs::path folder;
    std::shared_ptr<const Ancestry> chain;  // the folders above it, the root included
  };
  std::deque<Pending> queue;
  queue.push_back(Pending{root, nullptr});
  while (!queue.empty()) {
    Pending current = std::move(queue.front());
    queue.pop_front();
    if (token.is_canceled()) pplx::cancel_current_task();

    std::error_code open_error;
    fs::directory_iterator it(current.folder, open_error);
    if (open_error) {  // a folder that cannot be opened lists nothing
      LOG_WARN("can not list folder {}: {}", current.folder.string(), to_string(open_error));
      if (still_there(current.folder)) {
        tree.left_out.emplace(current.folder, fmt::format("can not be listed: {}", to_string(open_error)));
      }
      continue;
    }
    const auto own_chain = extend(current.folder, current.chain);
    for (const fs::directory_iterator end; it != end;) {
      const fs::path entry = it->path();
      if (skip_hidden && is_hidden_file(entry)) {
        LOG_WARN("path = {} is hidden file/folder", entry.string());
      } else {
        std::error_code status_error;
        const fs::file_status status = fs::status(entry, status_error);
        if (!status_error && fs::is_directory(status)) {
          tree.folders.insert(entry);
          if (!closes_cycle(entry, own_chain)) queue.push_back(Pending{entry, own_chain});
        } else if (!status_error && fs::is_regular_file(status)) {
          tree.files.insert(entry);
        } else {
          LOG_WARN("path = {} is not a file/folder,msg = {}", entry.string(), to_string(status_error));
          if (still_there(entry)) {
            tree.left_out.emplace(entry, status_error ? fmt::format("status can not be read: {}", to_string(status_error))
                                                      : std::string("not a regular file or folder"));
          }
        }
      }
      std::error_code step_error;
      it.increment(step_error);
      if (step_error) throw fs::filesystem_error("can not list folder", current.folder, step_error);
    }
  }
  return tree;
}

LocalTree build_local_tree(const fs::path& root, pplx::cancellation_token token) {
  LocalTree tree;
  int64_t folder_count = 0, file_count = 0, other_count = 0, total_count = 0;
  std::error_code open_error;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, open_error);
  if (open_error) {
    LOG_WARN("open folder {} get error: {}", root.string(), to_string(open_error));
  } else {
    for (const fs::recursive_directory_iterator end; it != end;) {
      if (token.is_canceled()) pplx::cancel_current_task();
      const fs::path entry = it->path();
      ++total_count;
      std::error_code status_error;
      const fs::file_status status = fs::status(entry, status_error);
      if (!status_error && fs::is_directory(status)) {
        tree.folders.insert(entry);
        ++folder_count;
      } else if (!status_error && fs::is_regular_file(status)) {
        tree.files.insert(entry);
        ++file_count;
      } else {
        ++other_count;
        LOG_WARN("path = {} is not a file/folder,msg = {}", entry.string(), to_string(status_error));
      }
      std::error_code step_error;
      it.increment(step_error);
      if (step_error) {
        LOG_WARN("open folder {} get error: {}", entry.string(), to_string(step_error));
        break;
      }
    }
  }
  LOG_INFO(
      "local path statistics,folder_count = {},file_count = {},other_count = {},total_count = {},normal_count = {}",
      folder_count, file_count, other_count, total_count, folder_count + file_count);
  return tree;
}

void traverse_folder_by_hierarchy(const fs::path& folder, std::map<int, std::vector<fs::path>>& levels,
                                  bool include_hidden, int depth) {
  traverse_levels(folder, levels, include_hidden, depth, nullptr,
                  [](std::vector<fs::path>& level, const fs::path&, const fs::path& entry) {
                    level.push_back(entry);
                  });
}

void traverse_folder_by_hierarchy_and_folder(
    const fs::path& folder, std::map<int, std::map<std::string, std::vector<fs::path>>>& levels,
    bool skip_hidden, int depth) {
  traverse_levels(folder, levels, !skip_hidden, depth, nullptr,
                  [](std::map<std::string, std::vector<fs::path>>& level, const fs::path& parent,
                     const fs::path& entry) { level[parent.string()].push_back(entry); });
}

bool is_safe_path_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

fs::path collapse_separators(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  std::size_t i = 0;
  // "//name" is a root name of its own and keeps both separators.
  if (path.size() > 2 && path[0] == '/' && path[1] == '/' && path[2] != '/') {
    out = "//";
    i = 2;
  }
  for (; i < path.size(); ++i) {
    if (path[i] == '/' && !out.empty() && out.back() == '/') continue;
    out.push_back(path[i]);
  }
  return fs::path(out);
}

std::unordered_map<int64_t, json> map_folder_id_to_info(const std::vector<json>& folders) {
  std::unordered_map<int64_t, json> result;
  for (const auto& folder : folders) {
    result.emplace(get_json_value<long long>(folder, "id", 0), folder);
  }
  return result;
}

namespace {

// The local path of one service folder record, from its "path_ids" chain: the names of the
// folders after the last occurrence of the root, then the record's own name, each trimmed.
// False (with the Error line) when the record cannot be placed below the root.
bool resolve_folder_path(const json& folder, int64_t root_id, const fs::path& local_root,
                         const std::unordered_map<int64_t, json>& folder_infos, fs::path& path) {
  const int64_t id = get_json_value<long long>(folder, "id", 0);
  const bool has_chain = folder.is_object() && folder.contains("path_ids") && folder["path_ids"].is_array();
  if (!has_chain) {
    LOG_ERROR("resource[id:{}] has no path_ids, left out", id);
    return false;
  }
  const json& path_ids = folder["path_ids"];
  // The chain must reach the root; names are taken from the last occurrence of the root on.
  std::size_t start = path_ids.size();
  std::vector<std::pair<bool, int64_t>> chain;  // (usable id, id)
  chain.reserve(path_ids.size());
  for (std::size_t i = 0; i < path_ids.size(); ++i) {
    int64_t element = 0;
    const bool usable = read_path_id(path_ids[i], element);
    chain.emplace_back(usable, element);
    if (usable && element == root_id) start = i;
  }
  if (start == path_ids.size()) {
    LOG_ERROR("resource[id:{}]'s path_ids do not start at the root folder[id:{}], left out", id, root_id);
    return false;
  }
  // Ancestors above the root are not part of the listing.
  for (std::size_t i = 0; i < start; ++i) {
    if (!chain[i].first || folder_infos.find(chain[i].second) == folder_infos.end()) {
      LOG_ERROR("one of resource[id:{}]'s parent [id:{}] not in map", id, path_ids[i].dump());
    }
  }
  path = local_root;
  for (std::size_t i = start + 1; i < chain.size(); ++i) {
    const auto parent = chain[i].first ? folder_infos.find(chain[i].second) : folder_infos.end();
    if (parent == folder_infos.end()) {
      LOG_ERROR("one of resource[id:{}]'s parent [id:{}] not in map", id, path_ids[i].dump());
      return false;
    }
    std::string name = get_json_value<std::string>(parent->second, "name", "");
    trim_space(name);
    if (!is_safe_path_component(name)) {
      LOG_ERROR("one of resource[id:{}]'s parent [id:{}] has an unusable name, left out", id, chain[i].second);
      return false;
    }
    path /= name;
  }
  std::string name = get_json_value<std::string>(folder, "name", "");
  trim_space(name);
  if (!is_safe_path_component(name)) {
    LOG_ERROR("resource[id:{}] has an unusable name, left out", id);
    return false;
  }
  path /= name;
  return true;
}

// Places the file records in the folders already placed (`folder_paths`, by folder id).
void place_files(std::vector<json>& files, const std::unordered_map<int64_t, fs::path>& folder_paths,
                 ServerTree& tree) {
  for (auto& file : files) {
    const int64_t id = get_json_value<long long>(file, "id", 0);
    const int64_t folder_id = get_json_value<long long>(file, "folder_id", 0);
    const auto folder = folder_paths.find(folder_id);
    if (folder == folder_paths.end()) {
      LOG_ERROR("one of resource[id:{}]'s parent [id:{}] not in map", id, folder_id);
      continue;
    }
    const std::string name = get_json_value<std::string>(file, "name", "");
    if (!is_safe_path_component(name)) {
      LOG_ERROR("resource[id:{}] has an unusable name, left out", id);
      continue;
    }
    const fs::path path = folder->second / name;
    // A record is moved only into a path still free.
    tree.files.try_emplace(path, std::move(file));
    tree.file_paths.emplace(id, path);
  }
}

}  // namespace

ServerTree build_server_tree(const fs::path& local_root, const json& root_folder,
                             const std::vector<json>& folders, std::vector<json> files) {
  ServerTree tree;
  const int64_t root_id = get_json_value<long long>(root_folder, "id", 0);
  const auto folder_infos = map_folder_id_to_info(folders);
  std::unordered_map<int64_t, fs::path> folder_paths;
  folder_paths.emplace(root_id, local_root);
  tree.folders.emplace(local_root, root_folder);

  for (const auto& folder : folders) {
    fs::path path;
    if (!resolve_folder_path(folder, root_id, local_root, folder_infos, path)) continue;
    tree.folders.emplace(path, folder);
    folder_paths.emplace(get_json_value<long long>(folder, "id", 0), path);
  }
  place_files(files, folder_paths, tree);
  return tree;
}

}  // namespace tidewell::transferee_utility
