// Random clicks on the transfer controls (start and pause by id, start-all and pause-all of one
// direction) while a mix of transfers runs in both directions against the fake service, then a
// start of everything. However the clicks fell, every task ends without an error, every folder
// counts each of its children once, every file arrives byte-exact exactly once (no numbered copy,
// no temporary file left behind) and no progress row comes once everything has ended.
//
// The service sends its answers slowly, so that clicks land while requests are under way, among
// them after the service stored an upload and before its answer arrived. It also stores what a
// request that creates something brings (a direct upload, a multipart finish, a folder) a while
// after reading it: a client that gave such a request up would have left before the store. The
// pace of the service shapes where the clicks land; no check depends on it. Between two clicks the
// test waits for a few more requests to reach the service (or for nothing to run), never for a
// fixed time; sometimes the second click follows at once (a start right after a pause).
//
// Every round (one seed) has a temp folder, a fake service and a task database of its own.
// Settings (environment):
//   TIDEWELL_CONTROL_SEEDS     the seeds: "200" (1 to 200), "17-40" or "3,9,27"; by default
//                              1 to 18 (1 and 2 in a sanitizer build)
//   TIDEWELL_CONTROL_NO_PAUSE  "1": starts and start-alls only, no pause; a failure of such a
//                              run points at the test's own expectations
// A run of more than about 30 seeds outlasts the test watchdog's 240 s: set
// TIDEWELL_TEST_WATCHDOG_SECONDS=0 (or a longer time) beside it.
// A seed fixes the files and the random draws, not the pace of the transfers, and a click picks
// among the tasks a read shows at that moment: a replay of a failing seed ("7-7" runs seed 7
// alone) may take a few runs to fail again. The test stops at the first failing seed and prints
// its clicks.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "support/transfer_fixture.h"
#include "support/wait.h"
#include "transfer_manager/storage/task_model.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/transfer_manager.h"

namespace tidewell::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A round takes 6 to 10 s, most of it waiting for the service's slow answers and the progress
// reports: the plain build runs for about two minutes, a sanitizer build for about twenty seconds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const std::vector<uint64_t> kDefaultSeeds{1, 2};
#else
const std::vector<uint64_t> kDefaultSeeds{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
#endif

// Files and folders by relative path ("Photos/raw/r0.bin"); a folder maps to kFolder.
using Tree = std::map<std::string, std::string>;
const std::string kFolder = "<folder>";

// The service folders the file uploads and the folder upload go into.
const std::string kUploadFolder = "up";
const std::string kFolderUploadParent = "fup";

// The seeds TIDEWELL_CONTROL_SEEDS names; a text it cannot read fails the test.
std::vector<uint64_t> control_seeds() {
  const char* given = std::getenv("TIDEWELL_CONTROL_SEEDS");
  if (given == nullptr || *given == '\0') return kDefaultSeeds;
  const std::string text = given;
  std::smatch match;
  std::vector<uint64_t> seeds;
  if (std::regex_match(text, match, std::regex(R"((\d+)-(\d+))"))) {
    for (uint64_t seed = std::stoull(match[1]); seed <= std::stoull(match[2]); ++seed) seeds.push_back(seed);
  } else if (std::regex_match(text, std::regex(R"(\d+(,\d+)+)"))) {
    std::istringstream list(text);
    for (std::string seed; std::getline(list, seed, ',');) seeds.push_back(std::stoull(seed));
  } else if (std::regex_match(text, std::regex(R"(\d+)"))) {
    for (uint64_t seed = 1; seed <= std::stoull(text); ++seed) seeds.push_back(seed);
  } else {
    ADD_FAILURE() << "TIDEWELL_CONTROL_SEEDS=" << text << ": expected a count, a range a-b or a list a,b,c";
  }
  return seeds;
}

bool pauses_left_out() {
  const char* given = std::getenv("TIDEWELL_CONTROL_NO_PAUSE");
  return given != nullptr && std::string(given) == "1";
}

// A name the engine gives a download's temporary file: 36 characters, UUID-like.
bool temporary_name(const std::string& name) {
  static const std::regex uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return name.size() == 36 && std::regex_match(name, uuid);
}

// A name numbered because the plain one was taken: "a(1).bin", "Album(2)".
bool numbered_name(const std::string& name) {
  static const std::regex numbered(R"(^.*\(\d+\)(\.[^.()]*)?$)");
  return std::regex_match(name, numbered);
}

// What an unexpected entry of a tree looks like, for the failure message.
std::string what_is(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (temporary_name(name)) return " (a temporary file left behind)";
  if (numbered_name(name)) return " (a numbered copy)";
  return "";
}

Tree local_tree(const fs::path& root) {
  Tree tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    tree[fs::relative(it->path(), root).generic_string()] = it->is_directory() ? kFolder : TempDir::read(it->path());
  }
  return tree;
}

// Everything below service folder `root`; a path that two entries share is added to `twice`.
Tree service_tree(const FakeCloud& cloud, int64_t root, std::vector<std::string>* twice = nullptr) {
  Tree tree;
  const auto folders = cloud.folders();
  const auto files = cloud.files();
  const auto add = [&](const std::string& path, const std::string& entry) {
    if (!tree.emplace(path, entry).second && twice != nullptr) twice->push_back(path);
  };
  std::function<void(int64_t, const std::string&)> walk = [&](int64_t id, const std::string& prefix) {
    for (const auto& folder : folders) {
      if (folder.id == 0 || folder.parent_id != id) continue;
      add(prefix + folder.name, kFolder);
      walk(folder.id, prefix + folder.name + "/");
    }
    for (const auto& file : files) {
      if (file.parent_id == id && !file.in_trash) add(prefix + file.name, file.bytes);
    }
  };
  walk(root, "");
  return tree;
}

std::size_t files_in(const Tree& tree) {
  return static_cast<std::size_t>(
      std::count_if(tree.begin(), tree.end(), [](const auto& entry) { return entry.second != kFolder; }));
}

// One top-level transfer of a round.
struct Item {
  enum Kind { file_down, folder_down, file_up, folder_up };
  Kind kind;
  std::string name;       // the file's or folder's name
  int64_t server_id = 0;  // download: the service file or folder
  fs::path local;         // upload: the local file or folder
  std::size_t files = 1;  // the files it moves (a folder: its children)
  int64_t task_id = 0;
};

// One task as a read showed it, to pick the targets of a click from.
struct Row {
  int64_t id = 0;
  int64_t parent_id = 0;
  bool stopped = true;     // neither pending nor running
  bool finished = false;   // its end is stored
  bool failed = false;     // it ended with an error
};

class Round {
 public:
  explicit Round(uint64_t seed) : seed_(seed), random_(seed) {
    build();
    manager_ = std::make_shared<TransferManager>(cloud_.host(), "", (dir_ / "tasks.db").string());
    manager_->register_task_progress_updated_callback(
        [reports = reports_](std::vector<TaskProgressInfo> rows) { reports->add_progress(rows); });
  }

  // Lets go of the facade (which pauses what runs) and waits until its engine is gone, before the
  // service and the temp folder go.
  ~Round() {
    std::weak_ptr<Transferee> engine = manager_->transferee;
    manager_.reset();
    EXPECT_TRUE(wait_until([&] { return engine.expired(); }, seconds(30))) << "the engine is still alive";
    EXPECT_TRUE(wait_until([] { return Transferee::active_timer_tasks() == 0; }, seconds(30)));
  }

  void run() {
    create_tasks();
    if (::testing::Test::HasFailure()) return;
    click();
    // What the clicks left running ends (or fails); then everything that is not done starts again.
    if (!settle(seconds(60), "after the clicks")) return;
    manager_->start_all_unfinished_task_for_upload();
    manager_->start_all_unfinished_task_for_download();
    clicks_.push_back("start-all uploads, start-all downloads (final)");
    if (!settle(seconds(120), "after the final start-all")) return;
    check_tasks();
    check_downloads();
    check_uploads();
    check_no_progress_after_the_end();
  }

  const std::vector<std::string>& clicks() const { return clicks_; }

 private:
  // ---- the plan: service folders and files, local files, the slow answers
  void build() {
    const int64_t library = cloud_.add_folder(0, "library");
    up_folder_ = cloud_.add_folder(0, kUploadFolder);
    folder_up_parent_ = cloud_.add_folder(0, kFolderUploadParent);
    for (int i = 0; i < 2; ++i) {
      const std::string name = "d" + std::to_string(i) + ".bin";
      const int64_t id = cloud_.add_file(library, name, next_bytes(32 * 1024, 256 * 1024));
      items_.push_back({Item::file_down, name, id, {}, 1, 0});
    }
    // `prefix`0.bin, `prefix`1.bin, ... in a service folder.
    const auto service_files = [&](int64_t parent, const std::string& prefix, int count) {
      for (int i = 0; i < count; ++i) {
        cloud_.add_file(parent, prefix + std::to_string(i) + ".bin", next_bytes(24 * 1024, 200 * 1024));
      }
    };
    const int64_t photos = cloud_.add_folder(library, "Photos");
    service_files(photos, "p", between(3, 5));
    service_files(cloud_.add_folder(photos, "raw"), "r", between(1, 3));
    const int64_t notes = cloud_.add_folder(library, "Notes");
    service_files(notes, "n", between(4, 8));
    for (const auto& [id, name] : {std::pair{photos, "Photos"}, std::pair{notes, "Notes"}}) {
      items_.push_back({Item::folder_down, name, id, {}, files_in(service_tree(cloud_, id)), 0});
    }

    // Uploads: one direct, one multipart (past the threshold), and a folder with a sub-folder whose
    // files fall on either side of it.
    cloud_.set_multi_threshold(128 * 1024);
    cloud_.set_block_size(32 * 1024);
    const auto local_file = [&](const fs::path& path, std::size_t low, std::size_t high) {
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << next_bytes(low, high);
    };
    const fs::path src = dir_ / "src";
    local_file(src / "u0.bin", 24 * 1024, 120 * 1024);
    local_file(src / "u1.bin", 160 * 1024, 320 * 1024);
    for (const char* name : {"u0.bin", "u1.bin"}) items_.push_back({Item::file_up, name, 0, src / name, 1, 0});
    const fs::path album = src / "Album";
    for (int i = 0, n = between(3, 5); i < n; ++i) {
      local_file(album / ("a" + std::to_string(i) + ".bin"), 16 * 1024, 160 * 1024);
    }
    for (int i = 0, n = between(1, 3); i < n; ++i) {
      local_file(album / "b" / ("b" + std::to_string(i) + ".bin"), 16 * 1024, 160 * 1024);
    }
    items_.push_back({Item::folder_up, "Album", 0, album, files_in(local_tree(album)), 0});

    fs::create_directories(down_);
    service_before_ = service_tree(cloud_, 0);

    // A file takes about 0.2 to 1 s: a download 4 KiB every 20 ms, an upload's answer (tens of
    // bytes) 4 bytes every 20 ms, after the service has stored what the request brought. The
    // requests that create a file or a folder are stored this round's store delay after they were
    // read (none in one round of four).
    FakeServer& server = cloud_.server();
    server.slow_body("/api/v1/file/download/\\d+", 4096, milliseconds(20));
    for (const char* route : {"/direct_upload/.+", "/upload_server/multi_upload", "/upload_server/finish_upload"}) {
      server.slow_body(route, 4, milliseconds(20));
    }
    const milliseconds store_delay(one_in(4) ? 0 : between(100, 1500));
    if (store_delay.count() > 0) {
      for (const char* route : {"/direct_upload/.+", "/upload_server/finish_upload", "/api/v1/folder/create"}) {
        server.delay(route, store_delay);
      }
    }
    clicks_.push_back("stores " + std::to_string(store_delay.count()) + " ms after reading");
  }

  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  bool one_in(int n) { return between(1, n) == 1; }
  // Bytes no other file of the round has.
  std::string next_bytes(std::size_t low, std::size_t high) {
    const std::size_t size = std::uniform_int_distribution<std::size_t>(low, high)(random_);
    return seeded_bytes(size, seed_ * 1000 + ++files_made_);
  }

  // ---- tasks
  void create_tasks() {
    for (const auto& item : items_) {
      switch (item.kind) {
        case Item::file_down:
          manager_->download_file(1, item.server_id, 0, down_.string(), item.name, "{}");
          break;
        case Item::folder_down:
          manager_->download_folder(1, item.server_id, down_.string(), item.name, "{}");
          break;
        case Item::file_up:
          manager_->upload_new_file(item.local.string(), 1, up_folder_, 0, "", "{}");
          break;
        case Item::folder_up:
          manager_->upload_folder(item.local.string(), 1, folder_up_parent_, 0, 0, 0, "{}");
          break;
      }
    }
    // The creations return before their tasks exist; each task is told apart by its record.
    std::vector<int64_t> ids;
    ASSERT_TRUE(wait_until(
        [&] {
          ids.clear();
          for (const auto& row : read_top_level()) ids.push_back(row.id);
          return ids.size() >= items_.size();
        },
        seconds(30)))
        << ids.size() << " of " << items_.size() << " tasks appeared";
    for (const auto& task : manager_->get_task(ids)) {
      ASSERT_TRUE(task && task->sub_task) << "a new task cannot be read";
      for (auto& item : items_) {
        if (item_of(item, *task->sub_task)) item.task_id = task->id;
      }
    }
    for (const auto& item : items_) {
      EXPECT_NE(item.task_id, 0) << "no task for " << item.name;
      label_[item.task_id] = item.name;
    }
  }

  static bool item_of(const Item& item, const SubTask& record) {
    const auto same_path = [](const std::string& a, const fs::path& b) { return fs::path(a) == b; };
    switch (item.kind) {
      case Item::file_down: {
        const auto* r = dynamic_cast<const DownloadFileTask*>(&record);
        return r != nullptr && r->server_id == item.server_id;
      }
      case Item::folder_down: {
        const auto* r = dynamic_cast<const DownloadFolderTask*>(&record);
        return r != nullptr && r->server_id == item.server_id;
      }
      case Item::file_up: {
        const auto* r = dynamic_cast<const UploadFileTask*>(&record);
        return r != nullptr && same_path(r->local_path, item.local);
      }
      case Item::folder_up: {
        const auto* r = dynamic_cast<const UploadFolderTask*>(&record);
        return r != nullptr && same_path(r->local_path, item.local);
      }
    }
    return false;
  }

  bool is_folder(const Item& item) const { return item.kind == Item::folder_down || item.kind == Item::folder_up; }

  // The top-level tasks as the lists show them (a task that moved between the two reads counts as
  // finished).
  std::vector<Row> read_top_level() {
    std::map<int64_t, Row> rows;
    for (const auto& task : manager_->get_unfinished_task(0, 100000)) {
      rows[task.id] = {task.id, 0, task.status == stopped, task.finish_time != 0, !task.error.empty()};
    }
    for (const auto& task : manager_->get_finished_task(0, 100000)) {
      rows[task.id] = {task.id, 0, true, true, !task.error.empty()};
    }
    std::vector<Row> out;
    for (const auto& [id, row] : rows) out.push_back(row);
    return out;
  }

  // Every task, the folders' children after the top-level ones; names the children for messages.
  std::vector<Row> read_all() {
    auto rows = read_top_level();
    for (const auto& item : items_) {
      if (!is_folder(item) || item.task_id == 0) continue;
      for (const auto& child : manager_->get_children_task(item.task_id, 1, -1)) {
        if (!child) continue;
        const bool stopped_now = child->status == stopped;
        rows.push_back({child->id, item.task_id, stopped_now, child->finish_time != 0, !child->error.empty()});
        label_.emplace(child->id, item.name + "/" + child->display_name);
      }
    }
    return rows;
  }

  std::string label(int64_t id) const {
    const auto it = label_.find(id);
    return "task " + std::to_string(id) + " (" + (it == label_.end() ? "?" : it->second) + ")";
  }
  std::string labels(const std::vector<int64_t>& ids) const {
    std::string text;
    for (const int64_t id : ids) text += (text.empty() ? "" : ", ") + label(id);
    return text;
  }

  // Ids of the tasks that are pending or running, or whose object the engine stopped still acts,
  // read under the engine's operation lock (a scheduling pass moves a task from its queue into the
  // running set under it).
  std::vector<int64_t> active(const std::vector<Row>& rows) {
    Transferee& engine = *manager_->transferee;
    std::shared_lock lock(engine.operation_lock);
    std::vector<int64_t> ids;
    TaskManager& tasks = engine.task_manager;
    for (const auto& row : rows) {
      for (const Task_type direction : {download_task_type, upload_task_type}) {
        if (tasks.is_running_task(direction, row.id) || tasks.is_pending_task(direction, row.id) ||
            tasks.is_stopping(direction, row.id)) {
          ids.push_back(row.id);
          break;
        }
      }
    }
    return ids;
  }

  // ---- clicks
  // What a person could click: a start on a task that a read just showed stopped and not done
  // (unfinished or failed), a pause on one that a read just showed unfinished; top-level tasks
  // and folders' children alike, one to three at a time. A start leaves running tasks out: one
  // may end between the read and the click, and a finished task started by its id transfers its
  // file again, as it should.
  std::vector<int64_t> pick(bool for_start) {
    std::vector<int64_t> top, children;
    for (const auto& row : read_all()) {
      const bool target = for_start ? row.stopped && (!row.finished || row.failed) : !row.finished;
      if (target) (row.parent_id == 0 ? top : children).push_back(row.id);
    }
    std::vector<int64_t> picked;
    for (int i = 0, n = between(1, 3); i < n && !(top.empty() && children.empty()); ++i) {
      auto& from = top.empty() ? children : children.empty() ? top : one_in(2) ? top : children;
      const auto at = static_cast<std::size_t>(between(0, static_cast<int>(from.size()) - 1));
      picked.push_back(from[at]);
      from.erase(from.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return picked;
  }

  void start(const std::vector<int64_t>& ids, const std::string& how = "start") {
    if (ids.empty()) return;
    clicks_.push_back(how + " " + labels(ids));
    manager_->start_task(ids);
  }

  // A start-all or pause-all of one direction.
  void click_all(bool start_all) {
    const bool uploads = one_in(2);
    clicks_.push_back(std::string(start_all ? "start-all " : "pause-all ") + (uploads ? "uploads" : "downloads"));
    if (start_all) {
      uploads ? manager_->start_all_unfinished_task_for_upload() : manager_->start_all_unfinished_task_for_download();
    } else {
      uploads ? manager_->pause_all_running_task_for_upload() : manager_->pause_all_running_task_for_download();
    }
  }

  void click() {
    const bool no_pause = pauses_left_out();
    for (int i = 0, n = between(25, 40); i < n; ++i) {
      // By id (start or pause) six times in ten, else of a whole direction; a click by id that
      // finds nothing to click becomes one of a whole direction.
      const bool by_id = between(1, 10) <= 6;
      const bool pause = !no_pause && one_in(2);
      const auto ids = by_id ? pick(!pause) : std::vector<int64_t>{};
      if (ids.empty()) {
        click_all(!pause);
      } else if (!pause) {
        start(ids);
      } else {
        clicks_.push_back("pause " + labels(ids));
        manager_->pause_task(ids);
        // A start at once, on those of them that a new read shows paused.
        if (one_in(3)) {
          std::vector<int64_t> again;
          for (const auto& row : read_all()) {
            const bool paused = row.stopped && !row.finished;
            if (paused && std::find(ids.begin(), ids.end(), row.id) != ids.end()) again.push_back(row.id);
          }
          start(again, "start at once");
        }
      }
      if (one_in(6)) continue;  // the next click follows at once
      // Until k more requests reached the service, or nothing runs that could send them.
      const std::size_t k = static_cast<std::size_t>(between(0, 3));
      const std::size_t before = cloud_.server().count(".*");
      wait_until([&] { return cloud_.server().count(".*") >= before + k || active(read_all()).empty(); }, seconds(3),
                 milliseconds(10));
    }
  }

  // Waits until no task is pending or running and no stopped object acts; false (with a failure naming the active ones)
  // after the deadline.
  bool settle(std::chrono::milliseconds deadline, const std::string& when) {
    std::vector<int64_t> still;
    const bool quiet = wait_until([&] { return (still = active(read_all())).empty(); }, deadline, milliseconds(20));
    EXPECT_TRUE(quiet) << "still active " << when << ": " << labels(still);
    return quiet;
  }

  // ---- checks
  void check_tasks() {
    // A task leaves the running set after it stored its end; the read waits for the ends only as
    // a margin.
    wait_until(
        [&] {
          const auto rows = read_all();
          return std::all_of(rows.begin(), rows.end(), [](const Row& row) { return row.finished; });
        },
        seconds(5), milliseconds(20));
    std::map<int64_t, Task> top;
    for (auto& task : manager_->get_unfinished_task(0, 100000)) top.emplace(task.id, task);
    for (auto& task : manager_->get_finished_task(0, 100000)) top.emplace(task.id, task);
    EXPECT_EQ(top.size(), items_.size()) << "top-level tasks";
    for (const auto& item : items_) {
      const auto it = top.find(item.task_id);
      if (it == top.end()) {
        ADD_FAILURE() << label(item.task_id) << " is gone";
        continue;
      }
      const Task& task = it->second;
      EXPECT_TRUE(task.finish_time != 0 && task.error.empty())
          << label(task.id) << " did not end well: finish_time " << task.finish_time << ", error '" << task.error
          << "'";
      if (!is_folder(item)) continue;
      const auto children = manager_->get_children_task(task.id, 1, -1);
      int64_t done = 0;
      for (const auto& child : children) {
        if (!child) {
          ADD_FAILURE() << "a child of " << label(task.id) << " cannot be read";
        } else if (child->finish_time == 0 || !child->error.empty()) {
          ADD_FAILURE() << label(child->id) << " did not end well: finish_time " << child->finish_time << ", error '"
                        << child->error << "'";
        } else {
          ++done;
        }
      }
      EXPECT_EQ(children.size(), item.files) << "children of " << label(task.id);
      EXPECT_EQ(task.children_task_total, done) << "children total of " << label(task.id);
      EXPECT_EQ(task.children_task_success_num, done) << "children successes of " << label(task.id);
    }
  }

  // `actual` holds exactly what `expected` holds; entries are named with `where`.
  static void expect_same(const Tree& actual, const Tree& expected, const std::string& where) {
    for (const auto& [path, entry] : expected) {
      const auto found = actual.find(path);
      if (found == actual.end()) {
        ADD_FAILURE() << where << ": " << path << " is missing";
      } else if (found->second != entry) {
        ADD_FAILURE() << where << ": " << path << " differs";
      }
    }
    for (const auto& [path, entry] : actual) {
      if (expected.count(path) == 0) ADD_FAILURE() << where << " holds an extra " << path << what_is(path);
    }
  }

  // The download folder holds the downloaded files and folders, byte-exact, and nothing else.
  void check_downloads() {
    Tree expected;
    for (const auto& item : items_) {
      if (item.kind == Item::file_down) {
        expected[item.name] = cloud_.file(item.server_id)->bytes;
      } else if (item.kind == Item::folder_down) {
        expected[item.name] = kFolder;
        for (const auto& [path, entry] : service_tree(cloud_, item.server_id)) expected[item.name + "/" + path] = entry;
      }
    }
    expect_same(local_tree(down_), expected, "the download folder");
  }

  // The service holds what it held before plus each upload once, byte-exact, and nothing else.
  void check_uploads() {
    Tree expected = service_before_;
    const std::string up = kUploadFolder + "/", folder_up = kFolderUploadParent + "/";
    for (const auto& item : items_) {
      if (item.kind == Item::file_up) {
        expected[up + item.name] = TempDir::read(item.local);
      } else if (item.kind == Item::folder_up) {
        expected[folder_up + item.name] = kFolder;
        for (const auto& [path, entry] : local_tree(item.local)) expected[folder_up + item.name + "/" + path] = entry;
      }
    }
    std::vector<std::string> twice;
    expect_same(service_tree(cloud_, 0, &twice), expected, "the service");
    for (const auto& path : twice) ADD_FAILURE() << "the service holds " << path << " twice";
  }

  // The first report made after the end may still carry the tasks' last rows; the reports after
  // it carry none.
  void check_no_progress_after_the_end() {
    const std::size_t at_end = reports_->progress_batches();
    EXPECT_TRUE(wait_until([&] { return reports_->progress_batches() >= at_end + 2; }, seconds(10)))
        << "no progress report after the end";
    reports_->clear();
    EXPECT_TRUE(wait_until([&] { return reports_->progress_batches() >= 2; }, seconds(10)))
        << "no progress report after the end";
    for (const auto& row : read_all()) {
      const auto rows = reports_->progress(row.id);
      if (rows.empty()) continue;
      ADD_FAILURE() << label(row.id) << " is in " << rows.size() << " progress rows after everything ended (the last: "
                    << rows.back().transfer_size << " of " << rows.back().total << " bytes, " << rows.back().speed
                    << " bytes/s)";
    }
  }

  const uint64_t seed_;
  std::mt19937_64 random_;
  uint64_t files_made_ = 0;
  TempDir dir_;
  const fs::path down_ = dir_ / "down";
  FakeCloud cloud_;
  int64_t up_folder_ = 0;
  int64_t folder_up_parent_ = 0;
  std::vector<Item> items_;
  Tree service_before_;
  std::map<int64_t, std::string> label_;
  std::vector<std::string> clicks_;
  std::shared_ptr<ReportRecorder> reports_ = std::make_shared<ReportRecorder>();
  // Last: it goes first.
  std::shared_ptr<TransferManager> manager_;
};

TEST(RandomControl, EveryTransferEndsOnceAndExactWhateverTheClicks) {
  for (const uint64_t seed : control_seeds()) {
    std::cout << "[ seed     ] " << seed << std::endl;
    const std::string replay = "TIDEWELL_CONTROL_SEEDS=" + std::to_string(seed) + "-" + std::to_string(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay: " + replay + ")");
    std::vector<std::string> clicks;
    {
      Round round(seed);
      round.run();
      clicks = round.clicks();
    }
    if (::testing::Test::HasFailure()) {
      std::cout << "seed " << seed << " failed after these clicks:\n";
      for (const auto& click : clicks) std::cout << "  " << click << "\n";
      std::cout << "replay: " << replay << std::endl;
      break;
    }
  }
}

}  // namespace
}  // namespace tidewell::test
