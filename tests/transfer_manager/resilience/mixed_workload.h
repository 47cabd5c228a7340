#pragma once
// A mixed set of 50 transfers against the fake service, for the resilience suites: small and
// multipart file uploads, file downloads, one folder upload and one folder download. The set
// builds its local sources and service files from a seed (every file's bytes differ, so no upload
// is answered by a copy the service already holds), can be written as a plan for the child
// program or issued through a facade, and checks what the transfers left behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "transfer_manager/transfer_manager.h"

namespace tidewell::test {

class MixedWorkload {
 public:
  enum class Kind { file_up, folder_up, file_down, folder_down };
  struct Item {
    Kind kind;
    std::string name;             // display name the task gets
    std::filesystem::path local;  // upload: the source; download: the local parent folder
    int64_t server_id = 0;        // upload: the service parent folder; download: the service item
  };

  static constexpr int kSmallUploads = 20;
  static constexpr int kMultipartUploads = 6;
  static constexpr int kDownloads = 22;
  static constexpr int64_t kMultiThreshold = 128 * 1024;
  static constexpr int64_t kBlockSize = 64 * 1024;

  // Sources under `root`/src, downloads into `root`/down; service folders "up", "fup", "down".
  MixedWorkload(FakeCloud& cloud, const std::filesystem::path& root, uint64_t seed)
      : cloud_(cloud), src_(root / "src"), down_(root / "down") {
    std::mt19937_64 random(seed);
    uint64_t next_seed = seed * 7919 + 1;
    auto size_between = [&](std::size_t low, std::size_t high) {
      return std::uniform_int_distribution<std::size_t>(low, high)(random);
    };
    auto write_local = [&](const std::filesystem::path& path, std::size_t size) {
      std::filesystem::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << seeded_bytes(size, next_seed++);
    };
    cloud_.set_multi_threshold(kMultiThreshold);
    cloud_.set_block_size(kBlockSize);
    up_folder_ = cloud_.add_folder(0, "up");
    folder_up_parent_ = cloud_.add_folder(0, "fup");
    const int64_t service_down = cloud_.add_folder(0, "down");
    std::filesystem::create_directories(down_);

    for (int i = 0; i < kSmallUploads + kMultipartUploads; ++i) {
      const bool multi = i >= kSmallUploads;
      const std::string name = (multi ? "big-" : "small-") + std::to_string(i) + ".bin";
      const auto path = src_ / "files" / name;
      write_local(path, multi ? size_between(200 * 1024, 520 * 1024) : size_between(1, 40 * 1024));
      items_.push_back({Kind::file_up, name, path, up_folder_});
    }
    // The folder upload: three levels, one file past the multipart threshold.
    const auto album = src_ / "Album";
    write_local(album / "cover.bin", size_between(1, 9000));
    write_local(album / "a" / "one.bin", size_between(1, 9000));
    write_local(album / "a" / "two.bin", 150 * 1024);
    write_local(album / "a" / "b" / "three.bin", size_between(1, 9000));
    write_local(album / "c" / "four.bin", size_between(1, 9000));
    std::filesystem::create_directories(album / "empty");
    items_.push_back({Kind::folder_up, "Album", album, folder_up_parent_});

    for (int i = 0; i < kDownloads; ++i) {
      const std::string name = "down-" + std::to_string(i) + ".bin";
      const int64_t id = cloud_.add_file(service_down, name, seeded_bytes(size_between(1, 700 * 1024), next_seed++));
      items_.push_back({Kind::file_down, name, down_, id});
    }
    // The folder download: a tree of service folders and files.
    const int64_t tree = cloud_.add_folder(service_down, "Tree");
    const int64_t inner = cloud_.add_folder(tree, "inner");
    const int64_t deepest = cloud_.add_folder(inner, "deepest");
    cloud_.add_file(tree, "t1.bin", seeded_bytes(size_between(1, 200 * 1024), next_seed++));
    cloud_.add_file(tree, "t2.bin", seeded_bytes(size_between(1, 20 * 1024), next_seed++));
    cloud_.add_file(inner, "t3.bin", seeded_bytes(size_between(1, 200 * 1024), next_seed++));
    cloud_.add_file(deepest, "t4.bin", seeded_bytes(size_between(1, 20 * 1024), next_seed++));
    items_.push_back({Kind::folder_down, "Tree", down_, tree});
  }

  const std::vector<Item>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }

  // The plan file the child program reads.
  void write_plan(const std::filesystem::path& path) const {
    std::ofstream plan(path);
    for (const auto& item : items_) {
      switch (item.kind) {
        case Kind::file_up:
          plan << "file_up\t" << item.local.string() << "\t" << item.server_id << "\n";
          break;
        case Kind::folder_up:
          plan << "folder_up\t" << item.local.string() << "\t" << item.server_id << "\n";
          break;
        case Kind::file_down:
          plan << "file_down\t" << item.server_id << "\t" << item.local.string() << "\t" << item.name << "\n";
          break;
        case Kind::folder_down:
          plan << "folder_down\t" << item.server_id << "\t" << item.local.string() << "\t" << item.name << "\n";
          break;
      }
    }
  }

  // Makes every task through the facade (as the child program does).
  void issue(TransferManager& manager) const {
    for (const auto& item : items_) {
      switch (item.kind) {
        case Kind::file_up:
          manager.upload_new_file(item.local.string(), 1, item.server_id, 0, "", "{}");
          break;
        case Kind::folder_up:
          manager.upload_folder(item.local.string(), 1, item.server_id, 0, 0, 0, "{}");
          break;
        case Kind::file_down:
          manager.download_file(1, item.server_id, 0, item.local.string(), item.name, "{}");
          break;
        case Kind::folder_down:
          manager.download_folder(1, item.server_id, item.local.string(), item.name, "{}");
          break;
      }
    }
  }

  // ---- checks of what the transfers left (each adds test failures naming what is wrong)

  // The name without the " (n)" style number the service or the engine adds to a taken name:
  // "a(2).bin" -> "a.bin", "Tree(1)" -> "Tree".
  static std::string unnumbered(const std::string& name) {
    static const std::regex numbered(R"(^(.*)\(\d+\)(\.[^.()]*)?$)");
    std::smatch match;
    if (std::regex_match(name, match, numbered)) return match[1].str() + match[2].str();
    return name;
  }

  // Every upload is in the service byte-exact, under its name, and nothing else was added (a
  // numbered copy of a file or of the folder's root is named in the failure).
  void expect_uploads_exact() const {
    std::set<std::string> planned_files;
    for (const auto& item : items_) {
      if (item.kind == Kind::file_up) planned_files.insert(item.name);
    }
    for (const auto& item : items_) {
      if (item.kind == Kind::file_up) {
        const auto file = cloud_.find_file(item.server_id, item.name);
        if (!file) {
          ADD_FAILURE() << "upload " << item.name << " is not in the service";
        } else {
          EXPECT_TRUE(file->bytes == TempDir::read(item.local)) << "upload " << item.name << " differs";
        }
      } else if (item.kind == Kind::folder_up) {
        const auto local = local_tree(item.local);
        bool exact = false;
        for (const auto& folder : cloud_.folders()) {
          if (folder.parent_id != item.server_id || unnumbered(folder.name) != item.name) continue;
          const auto remote = service_tree(folder.id);
          if (folder.name == item.name) {
            exact = true;
            EXPECT_EQ(names_of(remote), names_of(local)) << "folder upload " << item.name;
          } else {
            ADD_FAILURE() << "folder upload made a second root " << folder.name;
          }
          for (const auto& [path, bytes] : remote) {
            const auto it = local.find(path);
            EXPECT_TRUE(it != local.end() && it->second == bytes)
                << "folder upload " << folder.name << ": " << path << " differs";
          }
        }
        EXPECT_TRUE(exact) << "folder upload " << item.name << " has no root in the service";
      }
    }
    for (const auto& file : cloud_.files()) {
      if (file.parent_id != up_folder_ || planned_files.count(file.name)) continue;
      ADD_FAILURE() << "the service holds an extra file " << file.name;
    }
  }

  // Every download is on disk byte-exact under its name, and the download folder holds nothing
  // else (no temporary file, no numbered copy).
  void expect_downloads_exact() const {
    std::map<std::string, const Item*> planned;
    for (const auto& item : items_) {
      if (item.kind == Kind::file_down || item.kind == Kind::folder_down) planned[item.name] = &item;
    }
    for (const auto& [name, item] : planned) {
      if (item->kind == Kind::file_down) {
        const auto file = cloud_.file(item->server_id);
        EXPECT_TRUE(file && TempDir::read(item->local / name) == file->bytes) << "download " << name << " differs";
      } else {
        expect_tree_exact(local_tree(item->local / name), service_tree(item->server_id), "folder download " + name);
      }
    }
    for (const auto& entry : std::filesystem::directory_iterator(down_)) {
      const std::string name = entry.path().filename().string();
      if (!planned.count(name)) ADD_FAILURE() << "the download folder holds " << name;
    }
  }

  const std::filesystem::path& download_folder() const { return down_; }

 private:
  static inline const std::string kFolderMark = "<folder>";

  // A downloaded tree holds exactly the service's entries, byte-exact.
  static void expect_tree_exact(const std::map<std::string, std::string>& copy,
                                const std::map<std::string, std::string>& service, const std::string& what) {
    for (const auto& [path, bytes] : service) {
      const auto found = copy.find(path);
      EXPECT_TRUE(found != copy.end() && found->second == bytes) << what << ": " << path << " missing or different";
    }
    for (const auto& entry : copy) {
      if (!service.count(entry.first)) ADD_FAILURE() << what << ": " << entry.first << " is not in the service";
    }
  }

  // Relative path -> bytes (folders map to kFolderMark).
  static std::map<std::string, std::string> local_tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
      const std::string relative = std::filesystem::relative(it->path(), root).generic_string();
      tree[relative] = it->is_directory() ? kFolderMark : TempDir::read(it->path());
    }
    return tree;
  }

  std::map<std::string, std::string> service_tree(int64_t root) const {
    std::map<std::string, std::string> tree;
    const auto folders = cloud_.folders();
    const auto files = cloud_.files();
    std::function<void(int64_t, const std::string&)> walk = [&](int64_t id, const std::string& prefix) {
      for (const auto& folder : folders) {
        if (folder.parent_id != id) continue;
        tree[prefix + folder.name] = kFolderMark;
        walk(folder.id, prefix + folder.name + "/");
      }
      for (const auto& file : files) {
        if (file.parent_id == id && !file.in_trash) tree[prefix + file.name] = file.bytes;
      }
    };
    walk(root, "");
    return tree;
  }

  static std::set<std::string> names_of(const std::map<std::string, std::string>& tree) {
    std::set<std::string> names;
    for (const auto& entry : tree) names.insert(entry.first);
    return names;
  }

  FakeCloud& cloud_;
  std::filesystem::path src_;
  std::filesystem::path down_;
  int64_t up_folder_ = 0;
  int64_t folder_up_parent_ = 0;
  std::vector<Item> items_;
};

}  // namespace tidewell::test
