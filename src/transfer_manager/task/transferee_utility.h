#pragma once
// File-level helpers shared by the transfer engine and the transfer tasks: moving a finished
// download into place, removing temporary files, the hidden-file rule, and the local and server
// folder trees of the folder tasks.
#include <pplx/pplxtasks.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "transfer_manager/storage/task_model.h"

namespace tidewell {

class FileStream;
class UuidGenerator;

namespace transferee_utility {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The regular files and folders below a local folder (the root itself is not in `folders`).
struct LocalTree {
  std::set<fs::path> files;
  std::set<fs::path> folders;
  // What the walk found and could not take, each with the reason: folders that cannot be listed
  // (the root included) and entries that are neither a regular file nor a folder (a pipe, a
  // socket, a device, a link to nothing). Hidden entries skipped on purpose, and entries that
  // were gone by the time the walk looked at them, are not in it.
  std::map<fs::path, std::string> left_out;
};

// Local paths of a service listing. Every path is the local root or lies below it.
struct ServerTree {
  std::map<fs::path, json> files;
  std::map<fs::path, json> folders;
  std::unordered_map<int64_t, fs::path> file_paths;
};

// The sort key of a task status: 2 for stopped, 1 for pending, running and preparing,
// 2147483647 for any other value.
int get_task_status_index(TaskStatus status);

// Moves a finished download from `temp_path` into `target_folder` under `name` (only its last
// "/" component is used). A taken name moves on to stem(1).ext, stem(2).ext, ...; an existing
// file is never replaced. Returns the name used (not a path). Throws pplx::task_canceled when
// the token is cancelled, std::filesystem::filesystem_error when a target cannot be examined,
// and FilesystemError when the attempts are used up.
std::string rename_temp_file_to_target_new(int64_t task_id, const std::string& temp_path,
                                           const std::string& target_folder, const std::string& name,
                                           pplx::cancellation_token token);

// As rename_temp_file_to_target_new, but the file gets its final name as a second hard link
// and keeps the temporary one, which the caller removes once the result is stored: a process
// that ends in between leaves both names, and the next attempt takes the name that already is
// the same file instead of a new one. `linked` tells whether the temporary name is still there
// (false on a file system without hard links, where the file was moved).
std::string link_temp_file_to_target(int64_t task_id, const std::string& temp_path, const std::string& target_folder,
                                     const std::string& name, pplx::cancellation_token token, bool& linked);

// Whether two paths are links of one regular file (a symbolic link is never followed).
bool same_regular_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The name of another link of the regular file `temp_path` in the same folder, or "" when it has
// none (or cannot be read). Lists the folder only when the file has more than one link.
std::string find_other_link(const std::string& temp_path);

// As rename_temp_file_to_target_new; with `watermark` set, a non-empty extension outside the
// exempt list is replaced by ".pdf" first.
std::string rename_temp_file_to_target(int64_t task_id, const std::string& temp_path,
                                       const std::string& target_folder, const std::string& name,
                                       pplx::cancellation_token token, bool watermark);

// As rename_temp_file_to_target, without cancellation; logs a successful rename and waits
// 200 ms before each next name.
std::string rename_temp_file_to_target_ex(int64_t task_id, const std::string& temp_path,
                                          const std::string& target_folder, const std::string& name,
                                          bool watermark);

// Extensions that keep their name under the watermark rule.
extern const std::vector<std::string>& ignore_ext_lists_of_watermark;

// Opens a temporary download file: `given_temp_path` ("wb+" when `start_afresh`, else "ab+"), or
// `folder` joined with a new UUID. New files are created exclusively and links are not followed.
std::shared_ptr<FileStream> open_temp_path(int64_t task_id, const std::string& folder,
                                           const std::string& given_temp_path,
                                           pplx::cancellation_token token, std::string& chosen_temp_path,
                                           UuidGenerator& uuid_generator, bool start_afresh);

// Deletes a file (a missing one is no failure); a locked file is retried a bounded number of
// times. Never throws. Returns whether the path names nothing any more (removed, or missing).
bool remove_file(const std::string& path);

// Hidden when the path can be stat'ed and its file flags carry kHiddenFlag, or its file name
// begins with ".".
bool is_hidden_file(const fs::path& path);

// Removes leading and trailing spaces, then one trailing ".".
void trim_space(std::string& text);

// "{value} {message}" of the error's condition.
std::string to_string(const std::error_code& error);

// The file-flag bit of a hidden entry.
inline constexpr uint32_t kHiddenFlag = 0x8000;

// Reads the file flags of a path. This platform keeps no such flags, so the default reader
// answers 0; tests install their own. An empty function restores the default.
using FileFlagsReader = std::function<uint32_t(const fs::path&)>;
void set_file_flags_reader(FileFlagsReader reader);

// Breadth-first walk below `root`; hidden entries are left out when `skip_hidden` is true.
LocalTree build_local_tree_ex(const fs::path& root, pplx::cancellation_token token, bool skip_hidden);

// Recursive walk without the hidden rule; logs statistics at the end.
LocalTree build_local_tree(const fs::path& root, pplx::cancellation_token token);

// The folders below `folder` grouped by depth (depth-first); hidden folders are kept when
// `include_hidden` is true.
void traverse_folder_by_hierarchy(const fs::path& folder, std::map<int, std::vector<fs::path>>& levels,
                                  bool include_hidden, int depth);

// As traverse_folder_by_hierarchy, grouped by parent folder; hidden folders are skipped when
// `skip_hidden` is true.
void traverse_folder_by_hierarchy_and_folder(
    const fs::path& folder, std::map<int, std::map<std::string, std::vector<fs::path>>>& levels,
    bool skip_hidden, int depth);

// Local paths for a service listing below `local_root`. Records that cannot be placed under the
// root (unusable names, a chain that does not start at the root, a missing parent) are logged
// and left out. The file records placed are moved into the tree (a large listing is not held
// twice).
ServerTree build_server_tree(const fs::path& local_root, const json& root_folder,
                             const std::vector<json>& folders, std::vector<json> files);

// Each folder record under its "id"; of records with the same id the first wins.
std::unordered_map<int64_t, json> map_folder_id_to_info(const std::vector<json>& folders);

// Whether `name` can be used as one local path component: not empty, not "." or "..", and
// without "/" or NUL.
bool is_safe_path_component(const std::string& name);

// A path text with runs of "/" collapsed into one (a leading "//" followed by a name is kept).
fs::path collapse_separators(const std::string& path);

}  // namespace transferee_utility
}  // namespace tidewell
