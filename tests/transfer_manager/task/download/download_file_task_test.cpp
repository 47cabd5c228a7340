// File downloads driven through the TransferManager facade against the fake service, on a real
// task database: landing, resuming, failures, hostile names, query pairs and reports.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "error/error.h"
#include "support/log_capture.h"
#include "support/transfer_fixture.h"

namespace tidewell::test {
namespace {

namespace fs = std::filesystem;

// A file large enough that a slowed answer can be paused half-way.
std::string big_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

class DownloadFile : public TransferFixture {
 protected:
  static constexpr const char* kDownloadPath = "/api/v1/file/download/\\d+";
  static constexpr const char* kInfoPath = "/api/v1/file/info/\\d+";

  // Creates a plain download of `file_id` into `folder` (target() when empty) and returns the
  // new task's id.
  int64_t download(int64_t file_id, const std::string& additional_info = "{}", fs::path folder = {}) {
    if (folder.empty()) folder = target();
    manager().download_file(1, file_id, 0, folder.string(), "ignored", additional_info);
    return wait_new_task();
  }

  std::string temp_path(int64_t id) {
    auto rec = record<DownloadFileTask>(id);
    return rec ? rec->local_temp_path : std::string();
  }

  // A stored success names the temporary path until a later batch of store writes (or the
  // engine's next tick) empties it, once the file's second name has gone.
  bool wait_temp_path_emptied(int64_t id) {
    return wait_until([&] { return temp_path(id).empty(); }, kTaskDeadline);
  }

  // Waits until the task's temporary file holds at least `bytes` bytes on disk.
  bool wait_temp_bytes(int64_t id, uintmax_t bytes) {
    return wait_until([&] {
      const std::string path = temp_path(id);
      std::error_code error;
      return !path.empty() && fs::file_size(path, error) >= bytes && !error;
    }, kTaskDeadline);
  }

  // Rebuilds the store as an ended process left it (the task unfinished, its record naming the
  // temporary file `temp` and no final path) and starts the task on a new engine.
  void restart_as_left(int64_t id, const fs::path& temp) {
    auto rec = record<DownloadFileTask>(id);
    ASSERT_TRUE(rec);
    rec->local_temp_path = temp.string();
    rec->local_path.clear();
    store().update_task_info({id}, nullptr);
    store().update_download_task(*rec, nullptr);
    close_manager();
    make_manager();
    server().clear_requests();
    manager().start_task({id});
  }

  void expect_progress_within(int64_t id, int64_t size) {
    for (const auto& entry : reports().progress(id)) {
      EXPECT_LE(entry.transfer_size, size) << "progress ran past the size";
      EXPECT_GE(entry.transfer_size, 0);
    }
  }

  LogCapture log;
};

TEST_F(DownloadFile, LandsUnderTheDecodedNameWithClashNumberingAndReports) {
  const std::string bytes = "first file contents";
  const int64_t file = cloud().add_file(0, "report 100%.txt", bytes);
  dir().write("target/report 100%.txt", "older");

  const int64_t id = download(file);
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(task->display_name, "report 100%(1).txt");
  EXPECT_EQ(task->size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(task->transfer_size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(TempDir::read(target() / "report 100%(1).txt"), bytes);
  EXPECT_EQ(TempDir::read(target() / "report 100%.txt"), "older");
  EXPECT_EQ(entries(target()), (std::vector<std::string>{"report 100%(1).txt", "report 100%.txt"}));
  auto rec = record<DownloadFileTask>(id);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->local_path, (target() / "report 100%(1).txt").string());
  EXPECT_TRUE(wait_temp_path_emptied(id));
  EXPECT_EQ(rec->version, 1);

  // The engine's sinks: the changed id and a final entry with the whole size and speed 0.
  wait_reported(id);
  const auto last = wait_final_progress(id, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(last.speed, 0);
  expect_progress_within(id, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(log.contains(fmt::format("task[{}] task start, type:download file task", id), "INFO"));
}


// Pause half-way, then start again: the second request asks for the rest with "Range" and the
// file ends byte-exact, whether the service answers 206 with the rest or 200 with everything.
class DownloadResume : public DownloadFile, public ::testing::WithParamInterface<bool> {};

TEST_P(DownloadResume, PauseThenStartResumesByteExact) {
  const bool ignore_range = GetParam();
  cloud().set_ignore_range(ignore_range);
  const std::string bytes = big_bytes(3 * 1024 * 1024);
  const int64_t file = cloud().add_file(0, "big.bin", bytes);
  server().slow_body(kDownloadPath, 32 * 1024, std::chrono::milliseconds(10));

  const int64_t id = download(file);
  ASSERT_TRUE(wait_temp_bytes(id, 256 * 1024));
  manager().pause_task({id});
  wait_stopped(id);
  const std::string temp = temp_path(id);
  ASSERT_FALSE(temp.empty());
  // The paused task keeps its temporary file and stays unfinished.
  EXPECT_TRUE(fs::exists(temp));
  const auto kept = fs::file_size(temp);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, bytes.size());
  EXPECT_EQ(task(id)->finish_time, 0);
  // It stores what it received, not the last progress report.
  EXPECT_TRUE(wait_until([&] { return task(id)->transfer_size == static_cast<int64_t>(kept); }, kTaskDeadline))
      << task(id)->transfer_size << " stored, " << kept << " in the file";

  server().clear_faults();
  manager().start_task({id});
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(TempDir::read(target() / "big.bin"), bytes);
  EXPECT_EQ(entries(target()), std::vector<std::string>{"big.bin"});
  const auto downloads = server().requests(kDownloadPath);
  ASSERT_GE(downloads.size(), 2u);
  EXPECT_EQ(downloads.front().header("Range"), "");
  EXPECT_EQ(downloads.back().header("Range"), fmt::format("bytes={}-", kept));
  wait_final_progress(id, static_cast<int64_t>(bytes.size()));
  expect_progress_within(id, static_cast<int64_t>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(Answers, DownloadResume, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WholeAnswer200" : "Partial206"; });

TEST_F(DownloadFile, TrashedFileFailsWithTheServerErrorAndNoDownloadRequest) {
  const int64_t file = cloud().add_file(0, "gone.txt", "bytes");
  cloud().set_in_trash(file, true);
  const int64_t id = download(file);
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, fmt::format(R"({{"response":{{"error":"item_is_deleted"}},"type":"server_error","url":"/file/{}"}})", file));
  EXPECT_EQ(server().count(kDownloadPath), 0u);
  EXPECT_TRUE(entries(target()).empty());
  EXPECT_TRUE(log.contains("file is in trash, error message:", "ERROR"));
}

TEST_F(DownloadFile, SizeMismatchFailsAndDeletesTheTemporaryFile) {
  const std::string bytes = "twelve bytes";
  const int64_t file = cloud().add_file(0, "short.txt", bytes);
  // The information promises more bytes than the download brings.
  server().on("GET", kInfoPath, [file](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_content(nlohmann::json{{"id", file}, {"name", "short.txt"}, {"size", 20}, {"version", 1}}.dump(),
                    "application/json");
  });
  const int64_t id = download(file);
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, R"({"message":"transfer size mismatch: 12 != 20","type":"unknown_error"})");
  EXPECT_EQ(task->transfer_size, 0);
  EXPECT_TRUE(entries(target()).empty()) << "the temporary file must go";
}

TEST_F(DownloadFile, ServerErrorOfTheDownloadEndsAtOnce) {
  const int64_t file = cloud().add_file(0, "a.txt", "abc");
  server().fail_with(kDownloadPath, 400, R"({"error":"boom"})", FakeServer::kForever);
  const int64_t id = download(file);
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  const auto error = nlohmann::json::parse(task->error);
  EXPECT_EQ(error["type"], "server_error");
  EXPECT_EQ(error["response"]["error"], "boom");
  EXPECT_EQ(server().count(kInfoPath), 1u);
  EXPECT_EQ(log.count(fmt::format("task[{}] restart", id)), 0u);
  EXPECT_TRUE(entries(target()).empty());
}

// A temporary file the disk cannot take (a device that answers every write with "no space
// left", standing in for a full disk): the task ends at once with the local error, the request
// is never repeated and no temporary file stays.
TEST_F(DownloadFile, FullDiskEndsAtOnceWithTheLocalError) {
  const std::string bytes = big_bytes(300000);
  const int64_t file = cloud().add_file(0, "f.bin", bytes);
  const fs::path folder = target() / "full";
  const int64_t id = download(file, "{}", folder);
  auto first = wait_finished(id);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->error, "");

  // The next start resumes a stored temporary path that names a "full" device.
  const fs::path full = folder / "0b6f5bde-6a3c-4f43-8f59-8ad1a1c3e0d7";
  if (::mknod(full.c_str(), S_IFCHR | 0600, makedev(1, 7)) != 0) GTEST_SKIP() << "cannot make a device node";
  auto rec = record<DownloadFileTask>(id);
  ASSERT_TRUE(rec);
  rec->local_temp_path = full.string();
  rec->local_path.clear();
  store().update_download_task(*rec, nullptr);
  store().update_task_info({id}, nullptr);
  server().clear_requests();

  manager().start_task({id});
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, FilesystemError(ENOSPC).what());
  EXPECT_EQ(server().count(kDownloadPath), 1u) << "a local write error is never retried";
  EXPECT_EQ(log.count(fmt::format("task[{}] restart", id)), 0u);
  EXPECT_EQ(log.count(fmt::format("task[{}] write {} failed: No space left on device", id, full.string())), 1u);
  EXPECT_EQ(entries(folder), std::vector<std::string>{"f.bin"}) << "the temporary file goes";
  EXPECT_EQ(task->transfer_size, 0);
}

TEST_F(DownloadFile, TwoNetworkFailuresRestartAndTheThirdIsRetryEnough) {
  const int64_t file = cloud().add_file(0, "a.txt", "abc");
  server().drop(kDownloadPath, FakeServer::kForever);
  const int64_t id = download(file);
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(nlohmann::json::parse(task->error)["type"], "network_error");
  EXPECT_EQ(log.count(fmt::format("task[{}] restart", id)), 2u);
  EXPECT_EQ(log.count(fmt::format("task[{}] retry enough", id)), 1u);
  EXPECT_EQ(server().count(kInfoPath), 3u) << "each restart runs the whole flow";
  EXPECT_TRUE(entries(target()).empty()) << "no temporary file is left";
  EXPECT_EQ(task->transfer_size, 0);
}

TEST_F(DownloadFile, TwoNetworkFailuresThenSuccessEndsByteExact) {
  const std::string bytes = big_bytes(200 * 1024);
  const int64_t file = cloud().add_file(0, "b.bin", bytes);
  server().drop(kDownloadPath, FakeServer::kForever);
  const int64_t id = download(file);
  ASSERT_TRUE(wait_until([&] { return log.count(fmt::format("task[{}] restart", id)) >= 2; }, kTaskDeadline));
  server().clear_faults();
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  EXPECT_EQ(TempDir::read(target() / "b.bin"), bytes);
  EXPECT_EQ(entries(target()), std::vector<std::string>{"b.bin"});
}

// Names the service may send with the download. Whatever they say, the file lands directly in
// the target folder: under the name's last component when that is usable, else under the name
// from the file information.
TEST_F(DownloadFile, HostileNamesNeverLeaveTheTargetFolder) {
  const std::string bytes = "payload";
  const int64_t file = cloud().add_file(0, "safe.bin", bytes);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"..%2Fx", "x"},          {"%2Fetc%2Fx", "x"},     {"a%2Fb", "b"},
      {"", "safe.bin"},         {".", "safe.bin"},       {"..", "safe.bin"},
      {"%2E%2E", "safe.bin"},   {"a%00b", "a"},          {"%FF%FE.txt", "safe.bin"},
      {std::string(5000, 'n'), "safe.bin"},
  };
  int n = 0;
  for (const auto& [sent, expected] : cases) {
    SCOPED_TRACE("sent name: " + sent.substr(0, 40));
    const fs::path folder = dir() / "cases" / std::to_string(n++);
    cloud().set_content_disposition("attachment; filename=\"" + sent + "\"");
    const int64_t id = download(file, "{}", folder);
    auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(entries(folder), std::vector<std::string>{expected});
    EXPECT_EQ(TempDir::read(folder / expected), bytes);
    EXPECT_EQ(task->display_name, expected);
  }
  // Nothing was written next to or above the case folders.
  EXPECT_EQ(entries(dir() / "cases").size(), cases.size());
  EXPECT_FALSE(fs::exists(dir() / "x"));
  EXPECT_FALSE(fs::exists(dir().path().parent_path() / "x"));
}

// A temporary file left complete by an earlier start finishes without a request; one longer than
// the file starts over. Either way the file ends byte-exact under the information's name.
TEST_F(DownloadFile, KeptTemporaryFileCompleteOrTooLong) {
  const std::string bytes = big_bytes(2 * 1024 * 1024);
  const int64_t file = cloud().add_file(0, "kept.bin", bytes);
  for (const std::string& extra : {std::string(), std::string("garbage")}) {
    SCOPED_TRACE(extra.empty() ? "complete" : "too long");
    server().slow_body(kDownloadPath, 32 * 1024, std::chrono::milliseconds(10));
    const int64_t id = download(file);
    ASSERT_TRUE(wait_temp_bytes(id, 64 * 1024));
    manager().pause_task({id});
    wait_stopped(id);
    server().clear_faults();
    const std::string temp = temp_path(id);
    std::ofstream(temp, std::ios::binary | std::ios::trunc) << bytes << extra;
    server().clear_requests();

    manager().start_task({id});
    auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(server().count(kDownloadPath), extra.empty() ? 0u : 1u);
    EXPECT_EQ(TempDir::read(target() / task->display_name), bytes);
    fs::remove(target() / task->display_name);
  }
}

// The file gets its final name as a second link of the temporary file, whose name goes once the
// result is stored. A process that ends between those steps leaves both names; the next engine
// neither downloads the file again nor leaves the temporary name behind. A stored temporary
// path that names some other file is never deleted.
TEST_F(DownloadFile, EndedProcessLeavesNeitherACopyNorATemporaryName) {
  enum class Left {
    linked_not_stored,
    path_stored_not_unlinked,
    in_place_not_stored,
    stored_not_unlinked,
    other_file_at_temp_path
  };
  struct Case {
    const char* name;
    Left left;
  };
  const Case cases[] = {
      {"linked, result not stored", Left::linked_not_stored},
      {"final path stored, temporary name left, result not stored", Left::path_stored_not_unlinked},
      {"final path stored, temporary name gone, result not stored", Left::in_place_not_stored},
      {"result stored, temporary name left", Left::stored_not_unlinked},
      {"stored temporary path names another file", Left::other_file_at_temp_path},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = target() / std::to_string(++round);
    const std::string bytes = big_bytes(300000);
    const int64_t file = cloud().add_file(0, "kept.bin", bytes);
    const int64_t id = download(file, "{}", folder);
    auto first = wait_finished(id);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->error, "");
    const fs::path final_path = folder / "kept.bin";
    const fs::path temp = folder / "3f1c1f0e-5b7e-4a53-9a51-0c1d2e3f4a5b";
    // Once the task has ended, no temporary name is beside the file, and its stored path is
    // emptied soon after.
    EXPECT_EQ(entries(folder), std::vector<std::string>{"kept.bin"});
    EXPECT_TRUE(wait_temp_path_emptied(id));

    // Rebuild what the ended process left on disk and in the store.
    auto rec = record<DownloadFileTask>(id);
    ASSERT_TRUE(rec);
    rec->local_temp_path = temp.string();
    if (c.left == Left::other_file_at_temp_path) {
      std::ofstream(temp, std::ios::binary) << "not ours";
    } else if (c.left != Left::in_place_not_stored) {
      fs::create_hard_link(final_path, temp);
    }
    const bool unfinished = c.left == Left::linked_not_stored || c.left == Left::path_stored_not_unlinked ||
                            c.left == Left::in_place_not_stored;
    if (c.left == Left::linked_not_stored) rec->local_path.clear();
    if (unfinished) store().update_task_info({id}, nullptr);
    store().update_download_task(*rec, nullptr);
    close_manager();
    make_manager();
    server().clear_requests();

    if (unfinished) {
      manager().start_task({id});
      auto second = wait_finished(id);
      ASSERT_TRUE(second);
      EXPECT_EQ(second->error, "");
      EXPECT_EQ(second->display_name, "kept.bin");
      EXPECT_EQ(second->transfer_size, static_cast<int64_t>(bytes.size()));
      EXPECT_EQ(server().count(kDownloadPath), 0u);
    }
    const std::vector<std::string> expected =
        c.left == Left::other_file_at_temp_path
            ? std::vector<std::string>{"3f1c1f0e-5b7e-4a53-9a51-0c1d2e3f4a5b", "kept.bin"}
            : std::vector<std::string>{"kept.bin"};
    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(TempDir::read(final_path), bytes);
    EXPECT_TRUE(wait_temp_path_emptied(id));
    rec = record<DownloadFileTask>(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->local_path, final_path.string());
  }
}

// A finished download started again by its id downloads the file again, beside the first copy.
// Its stored success may still name its temporary file: a name already gone, a second name of the
// final file whose removal after the commit failed (the start removes it, as the next engine's
// start-up would), or another file, which is left alone.
TEST_F(DownloadFile, FinishedDownloadStartedByIdDownloadsAgain) {
  enum class Left { nothing, gone_name, second_name, other_file };
  struct Case {
    const char* name;
    Left left;
  };
  const Case cases[] = {
      {"temporary path emptied", Left::nothing},
      {"temporary path still stored, its name gone", Left::gone_name},
      {"temporary path still stored, a second name of the final file", Left::second_name},
      {"temporary path still stored, another file there", Left::other_file},
  };
  const std::string temp_name = "3f1c1f0e-5b7e-4a53-9a51-0c1d2e3f4a5b";
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = target() / std::to_string(++round);
    const std::string bytes = big_bytes(1000);
    const int64_t id = download(cloud().add_file(0, "again.bin", bytes), "{}", folder);
    ASSERT_TRUE(wait_finished(id));
    ASSERT_TRUE(wait_temp_path_emptied(id));
    if (c.left != Left::nothing) {
      auto rec = record<DownloadFileTask>(id);
      ASSERT_TRUE(rec);
      rec->local_temp_path = (folder / temp_name).string();
      store().update_download_task(*rec, nullptr);
    }
    if (c.left == Left::second_name) fs::create_hard_link(folder / "again.bin", folder / temp_name);
    if (c.left == Left::other_file) std::ofstream(folder / temp_name, std::ios::binary) << "not ours";
    server().clear_requests();
    manager().start_task({id});
    auto again = wait_finished(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->error, "");
    EXPECT_EQ(again->display_name, "again(1).bin");
    EXPECT_EQ(server().count(kDownloadPath), 1u);
    std::vector<std::string> expected{"again(1).bin", "again.bin"};
    if (c.left == Left::other_file) expected.insert(expected.begin(), temp_name);
    EXPECT_EQ(entries(folder), expected);
    EXPECT_EQ(TempDir::read(folder / "again.bin"), bytes);
    EXPECT_EQ(TempDir::read(folder / "again(1).bin"), bytes);
    if (c.left == Left::other_file) {
      EXPECT_EQ(TempDir::read(folder / temp_name), "not ours");
    }
  }
}

// Each download is started by its id the moment its end is stored, while its object is often still
// in the running set: once every start has run its course, no task rests unfinished and idle.
TEST_F(DownloadFile, AStartAsTheDownloadEndsLeavesNoTaskUnfinished) {
  constexpr int kDownloads = 40;
  // The downloads wait until every task exists, so that the starts meet them as they end.
  server().hold(kDownloadPath, kDownloads);
  for (int i = 0; i < kDownloads; ++i) {
    manager().download_file(1, cloud().add_file(0, fmt::format("f{}.bin", i), big_bytes(1000)), 0,
                            target().string(), "ignored", "{}");
  }
  std::vector<int64_t> ids;
  for (int i = 0; i < kDownloads; ++i) ids.push_back(wait_new_task());
  server().release_holds();

  std::set<int64_t> started_again;
  ASSERT_TRUE(wait_until(
      [&] {
        for (const int64_t id : ids) {
          if (started_again.count(id) == 0 && store().get_task_end(id, nullptr).finish_time != 0) {
            manager().start_task({id});
            started_again.insert(id);
          }
        }
        return started_again.size() == ids.size();
      },
      kTaskDeadline, std::chrono::milliseconds(0)));
  ASSERT_TRUE(wait_until(
      [&] { return std::none_of(ids.begin(), ids.end(), [&](int64_t id) { return is_active(id); }); },
      kTaskDeadline));
  for (const int64_t id : ids) {
    const auto stored = task(id);
    ASSERT_TRUE(stored);
    EXPECT_NE(stored->finish_time, 0) << "task " << id << " rests unfinished";
    EXPECT_EQ(stored->error, "") << "task " << id;
  }
  const std::size_t downloads = server().count(kDownloadPath);
  EXPECT_GE(downloads, static_cast<std::size_t>(kDownloads));
  EXPECT_LE(downloads, static_cast<std::size_t>(2 * kDownloads));
}

// What a power cut can leave and a kill cannot: the removal of the temporary name reached the
// disk, the commit of the final path before it did not (the store does not wait for the disk).
// The record names neither file, so the next start downloads the file again, beside the first
// copy under a numbered name (as the README says).
TEST_F(DownloadFile, PowerCutBeforeTheFinalPathReachedTheDiskDownloadsAgainBeside) {
  const std::string bytes = big_bytes(300000);
  const int64_t file = cloud().add_file(0, "kept.bin", bytes);
  const int64_t id = download(file);
  auto first = wait_finished(id);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->error, "");

  // The store as of the commit that named the temporary file; that name is gone from the disk.
  restart_as_left(id, target() / "3f1c1f0e-5b7e-4a53-9a51-0c1d2e3f4a5b");
  auto second = wait_finished(id);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->error, "");
  EXPECT_EQ(second->display_name, "kept(1).bin");
  EXPECT_EQ(server().count(kDownloadPath), 1u);
  EXPECT_EQ(entries(target()), (std::vector<std::string>{"kept(1).bin", "kept.bin"}));
  EXPECT_EQ(TempDir::read(target() / "kept.bin"), bytes);
  EXPECT_EQ(TempDir::read(target() / "kept(1).bin"), bytes);
}

// A process that ends before the download is complete leaves an unfinished record naming its
// temporary file (stored before the file is created) and no final path: a fresh name whose file
// was never created, or a file holding the first bytes. The next engine asks only for the bytes
// that are missing and lands the file once, byte-exact, with nothing beside it.
TEST_F(DownloadFile, EndedProcessBeforeTheEndDownloadsTheRestOnce) {
  struct Case {
    const char* name;
    bool created;      // the temporary file exists
    std::size_t kept;  // bytes it holds
  };
  const Case cases[] = {
      {"fresh temporary name stored, file not created", false, 0},
      {"temporary file created, nothing written", true, 0},
      {"temporary file holds the first bytes", true, 123457},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = target() / ("p" + std::to_string(++round));
    const std::string bytes = big_bytes(300000);
    const int64_t file = cloud().add_file(0, "kept.bin", bytes);
    const int64_t id = download(file, "{}", folder);
    auto first = wait_finished(id);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->error, "");

    // Rebuild what the ended process left on disk and in the store.
    fs::remove(folder / "kept.bin");
    const fs::path temp = folder / "5d0e3a9c-2b1f-4c7d-8e6a-9f0b1c2d3e4f";
    if (c.created) std::ofstream(temp, std::ios::binary) << bytes.substr(0, c.kept);
    restart_as_left(id, temp);
    auto second = wait_finished(id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->error, "");
    EXPECT_EQ(second->display_name, "kept.bin");
    const auto downloads = server().requests(kDownloadPath);
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads.front().header("Range"), c.kept > 0 ? fmt::format("bytes={}-", c.kept) : "");
    EXPECT_EQ(entries(folder), std::vector<std::string>{"kept.bin"});
    EXPECT_EQ(TempDir::read(folder / "kept.bin"), bytes);
    EXPECT_TRUE(wait_temp_path_emptied(id));
    const auto rec = record<DownloadFileTask>(id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->local_path, (folder / "kept.bin").string());
  }
}

// A stored final path is taken only for a regular file directly in the target folder whose
// temporary name is gone; anything else is downloaded again.
TEST_F(DownloadFile, StoredFinalPathIsTakenOnlyForAFileInTheTargetFolder) {
  struct Case {
    const char* name;
    bool elsewhere;  // the stored final path names a file outside the target folder
    bool temp_left;  // the stored temporary file is still there (one name)
  };
  const Case cases[] = {
      {"final path outside the target folder", true, false},
      {"temporary file still there", false, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = target() / ("t" + std::to_string(++round));
    const std::string bytes = big_bytes(5000);
    const int64_t file = cloud().add_file(0, "kept.bin", bytes);
    const int64_t id = download(file, "{}", folder);
    auto first = wait_finished(id);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->error, "");

    const fs::path other = target() / ("elsewhere" + std::to_string(round));
    fs::create_directories(other);
    std::ofstream(other / "kept.bin", std::ios::binary) << "not ours";
    const fs::path temp = folder / "7a1f0c2e-4b5d-4e6f-8a9b-0c1d2e3f4a5b";
    if (c.temp_left) std::ofstream(temp, std::ios::binary) << bytes.substr(0, 100);
    auto rec = record<DownloadFileTask>(id);
    ASSERT_TRUE(rec);
    rec->local_temp_path = temp.string();
    rec->local_path = c.elsewhere ? (other / "kept.bin").string() : (folder / "kept.bin").string();
    store().update_download_task(*rec, nullptr);
    store().update_task_info({id}, nullptr);
    server().clear_requests();

    manager().start_task({id});
    auto second = wait_finished(id);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->error, "");
    EXPECT_EQ(server().count(kDownloadPath), 1u) << "downloaded again";
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"kept(1).bin", "kept.bin"}));
    EXPECT_EQ(TempDir::read(folder / "kept(1).bin"), bytes);
    EXPECT_EQ(TempDir::read(other / "kept.bin"), "not ours");
  }
}

// A temporary file deleted under a running download: the task ends with an error, nothing crashes
// and nothing is left in the folder.
TEST_F(DownloadFile, TemporaryFileVanishingUnderTheTaskEndsWithAnError) {
  const std::string bytes = big_bytes(1024 * 1024);
  const int64_t file = cloud().add_file(0, "v.bin", bytes);
  server().slow_body(kDownloadPath, 32 * 1024, std::chrono::milliseconds(10));
  const int64_t id = download(file);
  ASSERT_TRUE(wait_temp_bytes(id, 64 * 1024));
  fs::remove(temp_path(id));
  server().clear_faults();
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  // A failed move into place ends with an unknown error carrying the failure's text.
  EXPECT_EQ(task->error, UnknownError(FilesystemError(ENOENT).what()).what());
  EXPECT_TRUE(log.contains(fmt::format("task[{}] rename file failed", id), "ERROR"));
  EXPECT_TRUE(entries(target()).empty());
}

// Another process cuts the temporary file short while it is written: the download ends with
// the size mismatch, whether the file was new or resumed, and nothing lands under the final name.
TEST_F(DownloadFile, TemporaryFileCutShortUnderTheTaskFailsTheSizeCheck) {
  const std::string bytes = big_bytes(3 * 1024 * 1024);
  const int64_t file = cloud().add_file(0, "cut.bin", bytes);
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed file" : "new file");
    const fs::path folder = dir() / (resumed ? "resumed" : "new");
    server().slow_body(kDownloadPath, 32 * 1024, std::chrono::milliseconds(10));
    const int64_t id = download(file, "{}", folder);
    ASSERT_TRUE(wait_temp_bytes(id, 128 * 1024));
    if (resumed) {
      manager().pause_task({id});
      wait_stopped(id);
      const auto kept = fs::file_size(temp_path(id));
      manager().start_task({id});
      ASSERT_TRUE(wait_temp_bytes(id, kept + 128 * 1024));
    }
    fs::resize_file(temp_path(id), 0);
    server().clear_faults();
    auto task = wait_finished(id);
    ASSERT_TRUE(task);
    const auto error = nlohmann::json::parse(task->error);
    EXPECT_EQ(error["type"], "unknown_error") << task->error;
    EXPECT_EQ(error["message"].get<std::string>().rfind("transfer size mismatch: ", 0), 0u) << task->error;
    EXPECT_TRUE(entries(folder).empty()) << entries(folder).size();
  }
}

// Cancel and remove during the download: the temporary file goes, a cancel stores
// "user_canceled" and the bytes received, a remove drops the rows; the task object ends either
// way.
TEST_F(DownloadFile, CancelAndRemoveDeleteTheTemporaryFile) {
  const std::string bytes = big_bytes(2 * 1024 * 1024);
  const int64_t file = cloud().add_file(0, "c.bin", bytes);
  // The service sends this much of the file and then nothing.
  constexpr int64_t kSent = 200000;
  server().stall(kDownloadPath, 2, kSent, bytes.size());
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "remove" : "cancel");
    const fs::path folder = dir() / (remove ? "removed" : "cancelled");
    const int64_t id = download(file, "{}", folder);
    // Every byte sent has reached the task (its progress says so).
    ASSERT_TRUE(wait_until([&] {
      const auto reported = reports().progress(id);
      return !reported.empty() && reported.back().transfer_size == kSent;
    }, kTaskDeadline));
    if (remove) {
      manager().remove_task({id});
    } else {
      manager().cancel_task({id});
    }
    wait_stopped(id);
    ASSERT_TRUE(wait_until([&] { return entries(folder).empty(); }, kTaskDeadline)) << entries(folder).size();
    if (remove) {
      EXPECT_FALSE(task(id));
    } else {
      EXPECT_EQ(task(id)->error, R"({"type":"user_canceled"})");
      EXPECT_TRUE(wait_until([&] { return task(id)->transfer_size == kSent; }, kTaskDeadline))
          << task(id)->transfer_size << " stored";
    }
  }
  server().release_stalls();
}

// ---- the query pairs of the information and download requests

struct QueryCase {
  std::string label;
  std::function<void(TransferManager&, int64_t file, const std::string& folder, const std::string& batch)> create;
  Pairs download;      // pairs of the download request ("{batch}" stands for the case's batch id)
  bool info_has_version;  // the information request repeats ("version", "5")
};

Pairs with_batch(Pairs pairs, const std::string& batch) {
  for (auto& [key, value] : pairs) {
    if (value == "{batch}") value = batch;
  }
  return pairs;
}

TEST_F(DownloadFile, QueryPairsPerKindOfDownload) {
  const int64_t file = cloud().add_file(0, "q.txt", "query bytes");
  cloud().set_file_version(file, 5);
  cloud().set_review_items(77, {file});
  auto workflow = [](std::string info) {
    return [info](TransferManager& m, int64_t f, const std::string& folder, const std::string& batch) {
      std::string text = info;
      const auto at = text.find("{batch}");
      if (at != std::string::npos) text.replace(at, 7, batch);
      m.download_file_workflow(1, f, "wf9", folder, "n", text);
    };
  };
  const std::vector<QueryCase> cases = {
      {"version",
       [](TransferManager& m, int64_t f, const std::string& folder, const std::string& batch) {
         m.download_history_file(1, f, 5, 3, folder, "n", R"({"batch_id":")" + batch + R"("})");
       },
       {{"from_web", "1"}, {"version", "5"}, {"batch_id", "{batch}"}}, true},
      {"review",
       [](TransferManager& m, int64_t f, const std::string& folder, const std::string& batch) {
         m.download_review_file(1, f, 77, 88, folder, "n", R"({"batch_id":")" + batch + R"("})");
       },
       {{"from_web", "1"}, {"from_review_id", "77"}, {"batch_id", "{batch}"}}, false},
      {"share",
       [](TransferManager& m, int64_t f, const std::string& folder, const std::string& batch) {
         m.download_share_file(1, f, "shareTok", folder, "n",
                               R"({"share_link_pw":"pw-secret-77","batch_id":")" + batch + R"("})");
       },
       {{"from_web", "1"}, {"version", "0"}, {"password", "pw-secret-77"}, {"batch_id", "{batch}"}}, false},
      {"workflow work_flow", workflow(R"({"scenario":"work_flow","batch_id":"{batch}"})"),
       {{"from_web", "1"}, {"scenario", "work_flow"}, {"work_flow_no", "wf9"}, {"batch_id", "{batch}"}}, false},
      {"workflow review", workflow(R"({"scenario":"review","batch_id":"{batch}"})"),
       {{"from_web", "1"}, {"scenario", "review"}, {"from_review_id", "wf9"}, {"batch_id", "{batch}"}}, false},
      {"workflow review_list", workflow(R"({"scenario":"review_list","batch_id":"{batch}"})"),
       {{"from_web", "1"}, {"behavior_review_id", "wf9"}, {"batch_id", "{batch}"}}, false},
      {"workflow other", workflow(R"({"scenario":"other","batch_id":"{batch}"})"),
       {{"from_web", "1"}, {"batch_id", "{batch}"}}, false},
      {"workflow null scenario", workflow(R"({"scenario":null,"batch_id":"{batch}"})"),
       {{"from_web", "1"}, {"work_flow_no", "wf9"}, {"scenario", "work_flow"}, {"batch_id", "{batch}"}}, false},
      {"workflow no scenario", workflow(R"({"batch_id":"{batch}"})"),
       {{"from_web", "1"}, {"work_flow_no", "wf9"}, {"scenario", "work_flow"}, {"batch_id", "{batch}"}}, false},
      // Additional information that is not JSON counts as an empty object (no batch id of its own).
      {"workflow not json", workflow("not json"),
       {{"from_web", "1"}, {"work_flow_no", "wf9"}, {"scenario", "work_flow"}, {"batch_id", ""}}, false},
  };

  std::map<std::string, int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string batch = "case-" + std::to_string(i);
    cases[i].create(manager(), file, (dir() / batch).string(), batch);
    ids[cases[i].label] = wait_new_task();
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const std::string batch = "case-" + std::to_string(i);
    auto task = wait_finished(ids[c.label]);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    EXPECT_EQ(TempDir::read(dir() / batch / "q.txt"), "query bytes");
    const std::string wanted_batch = c.label == "workflow not json" ? "" : batch;
    const Pairs expected = with_batch(c.download, wanted_batch);
    const auto downloads = server().requests(kDownloadPath);
    const bool found = std::any_of(downloads.begin(), downloads.end(), [&](const RecordedRequest& r) {
      return r.query == expected;
    });
    EXPECT_TRUE(found) << "no download request with the expected pairs";
    if (c.label == "version") {
      Pairs info = expected;
      info.emplace_back("version", "5");
      const auto infos = server().requests(kInfoPath);
      EXPECT_TRUE(std::any_of(infos.begin(), infos.end(), [&](const RecordedRequest& r) { return r.query == info; }));
      EXPECT_EQ(task->display_name, "q.txt") << "the final name replaces the prefixed name";
    }
    if (c.label == "review") {
      const auto reviews = server().requests("/api/v1/review/get_item_archived");
      ASSERT_EQ(reviews.size(), 1u);
      EXPECT_EQ(reviews[0].query, (Pairs{{"review_item_id", "88"}, {"review_id", "77"}}));
    }
    if (c.label == "share") {
      for (const auto& r : server().requests("/api/v1/file/(info|download)/\\d+")) {
        if (r.query_value("batch_id") == batch) {
          EXPECT_TRUE(r.has_header("Share-Link-Token")) << r.path;
        }
      }
    }
  }
  // The share link's password never reaches the log in the clear.
  EXPECT_EQ(log.count("pw-secret-77"), 0u) << log.dump();
}

TEST_F(DownloadFile, OnlineEditAddsTheScenarioPair) {
  make_manager(TransferScenario::online_edit);
  const int64_t file = cloud().add_file(0, "e.txt", "edit");
  const int64_t id = download(file);
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, "");
  const auto downloads = server().requests(kDownloadPath);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].query,
            (Pairs{{"from_web", "1"}, {"version", "0"}, {"scenario", "cole"}, {"batch_id", ""}}));
}


// A record without a target folder or without a file id ends at once and its rows go; the second
// has the engine remove the task from inside its own start.
TEST_F(DownloadFile, RecordWithoutTargetOrFileIdEndsAndItsRowsGo) {
  const int64_t file = cloud().add_file(0, "a.txt", "abc");
  const std::vector<std::tuple<std::string, int64_t, std::string>> cases = {
      {"", file, "local_parent_path is empty"}, {target().string(), 0, "server_id is zero"}};
  for (const auto& [parent, server_id, message] : cases) {
    SCOPED_TRACE(message);
    const int64_t id =
        store().add_download_file_task(1, server_id, 0, "", 0, 0, "", "", parent, 0, "{}", nullptr);
    manager().start_task({id});
    EXPECT_TRUE(wait_until([&] { return !task(id) && !is_running(id) && !is_pending(id); }, kTaskDeadline));
    EXPECT_TRUE(wait_until([&] { return log.contains(fmt::format("task[{}] ", id) + "{\"message\":\"" + message); }));
  }
  EXPECT_EQ(server().requests().size(), 0u);
  EXPECT_TRUE(entries(target()).empty());
}

// A folder's child takes its name and size from the store and asks for no file information; its
// size is compared unless the record switches the check off.
TEST_F(DownloadFile, FolderChildUsesTheStoredNameAndSize) {
  const std::string bytes = "ten bytes!";
  const int64_t file = cloud().add_file(0, "child.txt", bytes);
  const int64_t folder = store().add_download_folder_task(1, 500, "", "", target().string(), "{}", nullptr);
  for (const bool unchecked : {false, true}) {
    SCOPED_TRACE(unchecked ? "size check off" : "size checked");
    const fs::path into = dir() / (unchecked ? "unchecked" : "checked");
    const int64_t id = store().add_download_file_task(1, file, 0, "", 0, 0, "", "", into.string(), folder, "{}",
                                                    nullptr, unchecked);
    store().update_task_display_name(id, "stored name.txt", nullptr);
    store().update_task_size(id, 4, nullptr);  // not the real size
    manager().start_task({id});
    auto task = wait_finished(id);
    ASSERT_TRUE(task);
    if (unchecked) {
      EXPECT_EQ(task->error, "");
      EXPECT_EQ(TempDir::read(into / "child.txt"), bytes);
      EXPECT_EQ(task->display_name, "child.txt");
    } else {
      EXPECT_EQ(task->error, R"({"message":"transfer size mismatch: 10 != 4","type":"unknown_error"})");
      EXPECT_TRUE(entries(into).empty());
      EXPECT_EQ(task->display_name, "stored name.txt");
    }
    wait_reported(folder);
  }
  EXPECT_EQ(server().count(kInfoPath), 0u);
}


// A review whose listing lacks the file gives an empty name and size 0: the download's bytes then
// fail the size check.
TEST_F(DownloadFile, ReviewListingWithoutTheFileFailsTheSizeCheck) {
  const int64_t file = cloud().add_file(0, "r.txt", "five!");
  cloud().set_review_items(78, {});
  manager().download_review_file(1, file, 78, 90, target().string(), "n", "{}");
  const int64_t id = wait_new_task();
  auto task = wait_finished(id);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->error, R"({"message":"transfer size mismatch: 5 != 0","type":"unknown_error"})");
  EXPECT_TRUE(entries(target()).empty());
}


// Many downloads of files with one name into one folder at the same time (more than the running
// limit): each lands under its own numbered name with its own bytes; none replaces another.
TEST_F(DownloadFile, ConcurrentDownloadsOfOneNameNeverReplaceEachOther) {
  constexpr int kFiles = 30;
  std::set<std::string> contents;
  std::vector<int64_t> ids;
  for (int i = 0; i < kFiles; ++i) {
    const std::string bytes = "contents of file " + std::to_string(i);
    contents.insert(bytes);
    manager().download_file(1, cloud().add_file(0, "same.txt", bytes), 0, target().string(), "same.txt", "{}");
  }
  for (int i = 0; i < kFiles; ++i) ids.push_back(wait_new_task());
  std::set<std::string> names;
  for (const int64_t id : ids) {
    auto task = wait_finished(id);
    ASSERT_TRUE(task);
    EXPECT_EQ(task->error, "");
    names.insert(task->display_name);
  }
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kFiles));
  std::set<std::string> landed;
  for (const auto& name : entries(target())) landed.insert(TempDir::read(target() / name));
  EXPECT_EQ(landed, contents);
  EXPECT_EQ(entries(target()).size(), static_cast<std::size_t>(kFiles));
}

}  // namespace
}  // namespace tidewell::test

namespace tidewell::test {
namespace {

// An object of an earlier start that the engine stopped may end only after a newer object has
// finished the task: it must not write its stale record over that result.
TEST_F(DownloadFile, LateEndOfAStoppedObjectLeavesTheFinishedResult) {
  const std::string bytes = "contents of the finished start";
  const int64_t file = cloud().add_file(0, "late.txt", bytes);
  const int64_t id = download(file);
  const auto finished = wait_finished(id);
  ASSERT_TRUE(finished);
  ASSERT_EQ(finished->error, "");
  const auto record_before = record<DownloadFileTask>(id);
  ASSERT_TRUE(record_before);

  auto stale = engine().create_transfer_task(id, engine().progress_manager->create_guard(id),
                                             pplx::cancellation_token_source());
  ASSERT_TRUE(stale);
  stale->cancle_task();
  stale->finish_task(UserCanceled().what());

  const auto after = task(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error, "");
  EXPECT_EQ(after->transfer_size, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(after->display_name, finished->display_name);
  EXPECT_EQ(record<DownloadFileTask>(id)->local_path, record_before->local_path);
  EXPECT_EQ(TempDir::read(target() / "late.txt"), bytes);
}

}  // namespace
}  // namespace tidewell::test
