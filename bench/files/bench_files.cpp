// Many small files through the facade: a folder of N files of 4 KiB (10,000 unless given) uploaded
// to the fake service and downloaded back through TransferManager, printed in files/s beside
// `rclone copy` of the same files from an HTTP server on loopback (25 transfers), in one run.
//
//   bench_files [count] [rounds]        (bench/files/setup.sh installs rclone)
//
// Each round uses a fresh task database and fresh service folders; the order of the facade and
// rclone alternates from round to round; the files are read once before the first round. The
// figures are the median with the spread (min..max).
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"
#include "support/fake_cloud.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"
#include "transfer_manager/transfer_manager.h"

using namespace tidewell;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

using tidewell::bench_support::Stat;
using tidewell::bench_support::stat_of;

std::set<int64_t> top_level(TransferTaskStorage& store, TransferTaskStorage::TaskCategory category) {
  std::set<int64_t> ids;
  for (bool finished : {false, true}) {
    const auto some = finished ? store.get_all_finished_task_id(category, nullptr)
                               : store.get_all_unfinished_task_id(category, nullptr);
    ids.insert(some.begin(), some.end());
  }
  return ids;
}

// Starts a folder task through `start` and waits for it to finish; seconds, or -1 on failure.
template <typename Start>
double run_folder(TransferManager& manager, TransferTaskStorage::TaskCategory category, Start start,
                  std::string& error) {
  auto& store = *manager.transferee->storage;
  const auto before = top_level(store, category);
  const auto begin = Clock::now();
  start();
  int64_t id = 0;
  const auto deadline = begin + std::chrono::minutes(10);
  while (Clock::now() < deadline) {
    if (id == 0) {
      for (int64_t candidate : top_level(store, category)) {
        if (before.count(candidate) == 0) id = candidate;
      }
    } else {
      auto tasks = manager.get_task({id});
      if (!tasks.empty() && tasks.front() && tasks.front()->finish_time != 0) {
        error = tasks.front()->error;
        return std::chrono::duration<double>(Clock::now() - begin).count();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  error = "did not finish";
  return -1;
}

size_t count_files(const fs::path& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) n += entry.is_regular_file() ? 1 : 0;
  return n;
}

double run_process(const std::string& command, bool& ok) {
  const auto begin = Clock::now();
  const int rc = std::system(command.c_str());
  ok = rc == 0;
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const bool have_rclone = std::system("command -v rclone > /dev/null 2>&1") == 0;
  std::printf("%d files of 4 KiB, %d rounds; a shared machine makes these figures noisy%s\n", count, rounds,
              have_rclone ? "" : " (rclone missing: run bench/files/setup.sh)");

  test::TempDir dir;
  const fs::path source = dir / "Top";
  fs::create_directories(source);
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.push_back("f" + std::to_string(i) + ".bin");
    // Every file's content is its own (its number leads it), so no upload is answered by the
    // service's copy of an earlier one.
    std::string content = "file " + std::to_string(i) + "\n";
    content.resize(4096, static_cast<char>('a' + i % 26));
    std::ofstream(source / names.back(), std::ios::binary) << content;
  }
  for (const auto& name : names) test::TempDir::read(source / name);  // warm the page cache

  // rclone's peer: the same files from an HTTP server with a directory index.
  test::FakeServer::Options options;
  options.threads = 64;
  test::FakeServer http(options);
  http.on("GET", "/files/", [&](const httplib::Request&, httplib::Response& res) {
    std::string html = "<html><body>\n";
    for (const auto& name : names) html += "<a href=\"" + name + "\">" + name + "</a>\n";
    res.set_content(html + "</body></html>\n", "text/html");
  });
  http.on("GET", "/files/f[0-9]+\\.bin", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(test::TempDir::read(source / req.path.substr(7)), "application/octet-stream");
  });

  test::FakeCloud cloud(options);
  std::vector<double> up_rate, down_rate, rclone_rate;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    auto facade = [&] {
      const fs::path db = dir / ("tasks" + std::to_string(round) + ".db");
      auto manager = std::make_shared<TransferManager>(cloud.host(), "", db.string());
      const int64_t parent = cloud.add_folder(0, "target" + std::to_string(round));
      std::string error;
      const double up = run_folder(*manager, TransferTaskStorage::upload_category, [&] {
        manager->upload_folder(source.string(), 1, parent, 0, 0, 0, "{}");
      }, error);
      const auto root = cloud.find_folder(parent, "Top");
      if (up < 0 || !error.empty() || !root) {
        std::printf("  round %d: upload failed: %s\n", round + 1, error.c_str());
        ok = false;
        return;
      }
      const fs::path target = dir / ("down" + std::to_string(round));
      fs::create_directories(target);
      const double down = run_folder(*manager, TransferTaskStorage::download_category, [&] {
        manager->download_folder(1, root->id, target.string(), "Top", "{}");
      }, error);
      const size_t arrived = count_files(target);
      std::printf("  round %d: facade upload %.0f files/s, download %.0f files/s (%zu files arrived)%s\n", round + 1,
                  count / up, down > 0 ? count / down : 0.0, arrived, error.empty() ? "" : (" " + error).c_str());
      ok = ok && down > 0 && error.empty() && arrived == static_cast<size_t>(count);
      up_rate.push_back(count / up);
      if (down > 0) down_rate.push_back(count / down);
      std::weak_ptr<Transferee> engine = manager->transferee;
      manager.reset();
      while (!engine.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      fs::remove_all(target);
    };
    auto rclone = [&] {
      if (!have_rclone) return;
      const fs::path target = dir / ("rclone" + std::to_string(round));
      bool done = false;
      const double s = run_process("rclone copy --http-url '" + http.url("/files/") + "' :http: '" + target.string() +
                                       "' --transfers 25 --checkers 25 --http-no-head -q",
                                   done);
      const size_t arrived = count_files(target);
      std::printf("  round %d: rclone copy %.0f files/s (%zu files arrived)%s\n", round + 1, count / s, arrived,
                  done ? "" : " FAILED");
      ok = ok && done && arrived == static_cast<size_t>(count);
      rclone_rate.push_back(count / s);
      fs::remove_all(target);
    };
    if (round % 2 == 0) {
      facade();
      rclone();
    } else {
      rclone();
      facade();
    }
  }
  const Stat u = stat_of(up_rate), d = stat_of(down_rate), r = stat_of(rclone_rate);
  std::printf("median (min..max) files/s: facade upload %.0f (%.0f..%.0f), facade download %.0f (%.0f..%.0f)", u.median,
              u.min, u.max, d.median, d.min, d.max);
  if (have_rclone) {
    std::printf(", rclone copy from HTTP %.0f (%.0f..%.0f); download/rclone %.2f", r.median, r.min, r.max,
                r.median > 0 ? d.median / r.median : 0.0);
  }
  std::printf("\n");
  return ok ? 0 : 1;
}
