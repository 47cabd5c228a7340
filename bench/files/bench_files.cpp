// Many small files through the facade: a folder of N files of 4 KiB (10,000 unless given) uploaded
// to the fake service and downloaded back through TransferManager, printed in files/s beside two
// peers in the same run, on loopback:
//  - download: `rclone copy` of the same files from an HTTP server with a directory index (25
//    transfers);
//  - upload: curl making the same three requests per file to the same fake service
//    ("try_fast_upload", "start_multi_upload", then the direct upload to the address it
//    answers), 25 at once (`curl --parallel`), one pass per request kind, with the SHA-1 and the
//    tail of each file computed on the way.
//
//   bench_files [count] [rounds] [facade|download|upload]  (bench/files/setup.sh installs rclone)
//
// "facade" runs the facade's side alone; "download" only its download, of files placed in the
// service directly, and "upload" only its upload (each for a profiler). Beside each facade
// figure: the CPU time per file and the growth of the process's resident memory while the
// transfer ran (its peak over the resident size at the start, sampled every 5 ms; the heap in use
// is not sampled: glibc counts it by walking every arena's free chunks under the arena's lock,
// which would slow the engine it measures). The facade's fake service runs in a process of its
// own (ServiceProcess), so that these figures are the engine's alone; it records no request.
//
// Each round uses a fresh task database and, for each upload, a fresh fake service; the order of
// the sides alternates from round to round; the files are read once before the first round. The
// figures are the median with the spread (min..max).
#include <httplib.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

#include <nlohmann/json.hpp>

#include "common/host_sinks.h"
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

using tidewell::bench_support::register_host_sinks;
using tidewell::bench_support::Stat;
using tidewell::bench_support::stat_of;

// CPU seconds this process has used (all threads, user and system).
double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident size of this process in MiB.
double rss_mib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

std::set<int64_t> top_level(TransferTaskStorage& store, TransferTaskStorage::TaskCategory category) {
  std::set<int64_t> ids;
  for (bool finished : {false, true}) {
    const auto some = finished ? store.get_all_finished_task_id(category, nullptr)
                               : store.get_all_unfinished_task_id(category, nullptr);
    ids.insert(some.begin(), some.end());
  }
  return ids;
}

// One folder transfer through the facade.
struct FolderRun {
  double seconds = -1;  // -1: failed or did not finish
  double cpu = 0;       // CPU seconds the process used meanwhile
  double resident = 0;  // peak growth of the resident size meanwhile, MiB
  std::string error;
};

// Starts a folder task through `start` and waits for it to finish.
template <typename Start>
FolderRun run_folder(TransferManager& manager, TransferTaskStorage::TaskCategory category, Start start) {
  auto& store = *manager.transferee->storage;
  const auto before = top_level(store, category);
  // What earlier rounds freed goes back to the system first, so that a round cannot reuse it
  // unseen and each round's growth counts from the same footing.
  ::malloc_trim(0);
  const double rss_before = rss_mib();
  const double cpu_before = cpu_seconds();
  FolderRun run;
  const auto begin = Clock::now();
  start();
  int64_t id = 0;
  const auto deadline = begin + std::chrono::minutes(10);
  while (Clock::now() < deadline) {
    run.resident = std::max(run.resident, rss_mib() - rss_before);
    if (id == 0) {
      for (int64_t candidate : top_level(store, category)) {
        if (before.count(candidate) == 0) id = candidate;
      }
    } else {
      auto tasks = manager.get_task({id});
      if (!tasks.empty() && tasks.front() && tasks.front()->finish_time != 0) {
        run.error = tasks.front()->error;
        run.seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        run.cpu = cpu_seconds() - cpu_before;
        return run;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.error = "did not finish";
  return run;
}

// A curl config value: quoted, with quotes and backslashes escaped.
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool run_curl_config(const fs::path& config) {
  return std::system(("curl -sS --no-progress-meter --fail --parallel --parallel-max 25 -K '" + config.string() + "'").c_str()) == 0;
}

// curl's side of the upload into `folder_id`: seconds, or -1 on failure.
double curl_upload(test::FakeCloud& cloud, int64_t folder_id, const fs::path& source,
                   const std::vector<std::string>& names, const fs::path& work) {
  fs::create_directories(work);
  const auto begin = Clock::now();
  std::vector<std::string> sha1s, tails;
  for (const auto& name : names) {
    const std::string bytes = test::TempDir::read(source / name);
    sha1s.push_back(test::FakeCloud::sha1_hex(bytes));
    std::string tail(32, '\0');
    const size_t from = bytes.size() > 32 ? bytes.size() - 32 : 0;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), tail.begin());
    tails.push_back(test::FakeCloud::base64(tail));
  }
  const std::string json_header = "header = \"Content-Type: application/json\"\n";
  {
    std::ofstream out(work / "fast.conf");
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string body = "{\"from_web\":true,\"folder_id\":" + std::to_string(folder_id) + ",\"file_name\":\"" +
                               names[i] + "\",\"file_size\":4096,\"keep_both\":true,\"unencrypted_sha1\":\"" +
                               sha1s[i] + "\",\"group_id\":0}";
      out << (i ? "next\n" : "") << "url = " << quoted(cloud.host() + "/api/v1/file/try_fast_upload") << "\n"
          << json_header << "data = " << quoted(body) << "\noutput = \"/dev/null\"\n";
    }
  }
  if (!run_curl_config(work / "fast.conf")) return -1;
  {
    std::ofstream out(work / "start.conf");
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string body = "{\"from_web\":true,\"folder_id\":" + std::to_string(folder_id) + ",\"file_name\":\"" +
                               names[i] + "\",\"file_size\":4096,\"sha1\":\"" + sha1s[i] + "\",\"remark\":\"\"}";
      out << (i ? "next\n" : "") << "url = " << quoted(cloud.host() + "/api/v1/file/start_multi_upload") << "\n"
          << json_header << "data = " << quoted(body) << "\noutput = "
          << quoted((work / ("start" + std::to_string(i) + ".json")).string()) << "\n";
    }
  }
  if (!run_curl_config(work / "start.conf")) return -1;
  {
    std::ofstream out(work / "send.conf");
    for (size_t i = 0; i < names.size(); ++i) {
      const auto answer = nlohmann::json::parse(test::TempDir::read(work / ("start" + std::to_string(i) + ".json")),
                                                nullptr, false);
      if (answer.is_discarded() || !answer.contains("upload_url")) return -1;
      out << (i ? "next\n" : "") << "url = " << quoted(answer["upload_url"].get<std::string>()) << "\n"
          << "header = \"Expect:\"\nheader = " << quoted("fileTail: " + tails[i]) << "\n"
          << "form = " << quoted("file=@" + (source / names[i]).string()) << "\noutput = \"/dev/null\"\n";
    }
  }
  if (!run_curl_config(work / "send.conf")) return -1;
  return std::chrono::duration<double>(Clock::now() - begin).count();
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

// The fake service of one facade round, in a process of its own (this program with "--serve"),
// so that the memory and CPU figures of this process are the engine's alone. It serves one folder
// "target" under the root, with "Top" and its files in it for a download alone, until its
// standard input closes; "/bench/top" answers the id of "Top" in "target" (404 while there is
// none).
class ServiceProcess {
 public:
  ServiceProcess(const std::string& self, bool with_files, const fs::path& source) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0) return;
    if (::pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string mode = with_files ? "files" : "empty";
    std::vector<char*> argv = {const_cast<char*>(self.c_str()), const_cast<char*>("--serve"),
                               const_cast<char*>(mode.c_str()), const_cast<char*>(source.c_str()), nullptr};
    const bool spawned = posix_spawn(&pid_, self.c_str(), &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    if (!spawned) {
      pid_ = -1;
      ::close(from_child[0]);
      return;
    }
    // Its first line: the port and the id of "target".
    std::FILE* out = ::fdopen(from_child[0], "r");
    int port = 0;
    long long target = 0;
    if (out != nullptr && std::fscanf(out, "%d %lld", &port, &target) == 2) {
      host_ = "http://127.0.0.1:" + std::to_string(port);
      target_ = target;
    }
    if (out != nullptr) std::fclose(out);
  }
  ~ServiceProcess() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool ok() const { return target_ != 0; }
  const std::string& host() const { return host_; }
  int64_t target() const { return target_; }
  // The id of "Top" in "target", or 0.
  int64_t top() const {
    httplib::Client client(host_);
    const auto answer = client.Get("/bench/top");
    return answer && answer->status == 200 ? std::atoll(answer->body.c_str()) : 0;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string host_;
  int64_t target_ = 0;
};

// "--serve files|empty <source>": the service side of ServiceProcess.
int serve(const std::string& mode, const fs::path& source, const test::FakeServer::Options& options) {
  test::FakeCloud cloud(options);
  const int64_t target = cloud.add_folder(0, "target");
  if (mode == "files") {
    const int64_t top = cloud.add_folder(target, "Top");
    for (const auto& entry : fs::directory_iterator(source)) {
      cloud.add_file(top, entry.path().filename().string(), test::TempDir::read(entry.path()));
    }
  }
  cloud.server().on("GET", "/bench/top", [&](const httplib::Request&, httplib::Response& res) {
    const auto top = cloud.find_folder(target, "Top");
    if (top) {
      res.set_content(std::to_string(top->id), "text/plain");
    } else {
      res.status = 404;
    }
  });
  const std::string port = cloud.host().substr(cloud.host().rfind(':') + 1);
  std::printf("%s %lld\n", port.c_str(), static_cast<long long>(target));
  std::fflush(stdout);
  // The reader has what it waits for and closes its end; nothing more may go there.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
  char byte = 0;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  test::FakeServer::Options options;
  options.threads = 64;
  options.record_requests = false;
  if (argc == 4 && std::string(argv[1]) == "--serve") return serve(argv[2], argv[3], options);
  const int count = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::string only = argc > 3 ? argv[3] : "";
  const bool download_only = only == "download";
  const bool upload_only = only == "upload";
  const bool facade_only = only == "facade" || download_only || upload_only;
  const bool have_rclone = !facade_only && std::system("command -v rclone > /dev/null 2>&1") == 0;
  std::printf("%d files of 4 KiB, %d rounds; a shared machine makes these figures noisy%s\n", count, rounds,
              have_rclone || facade_only ? "" : " (rclone missing: run bench/files/setup.sh)");

  const std::string self = fs::canonical("/proc/self/exe").string();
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
  test::FakeServer http(options);
  http.on("GET", "/files/", [&](const httplib::Request&, httplib::Response& res) {
    std::string html = "<html><body>\n";
    for (const auto& name : names) html += "<a href=\"" + name + "\">" + name + "</a>\n";
    res.set_content(html + "</body></html>\n", "text/html");
  });
  http.on("GET", "/files/f[0-9]+\\.bin", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(test::TempDir::read(source / req.path.substr(7)), "application/octet-stream");
  });

  // Lets the manager go and waits until its engine is gone.
  const auto release = [](std::shared_ptr<TransferManager>& manager) {
    std::weak_ptr<Transferee> engine = manager->transferee;
    manager.reset();
    while (!engine.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  std::vector<double> up_rate, down_rate, rclone_rate, curl_rate, up_mib, down_mib;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    // Each upload goes to a service of its own, which holds none of these contents yet.
    auto facade = [&] {
      ServiceProcess service(self, download_only, source);
      if (!service.ok()) {
        std::printf("  round %d: the fake service did not start\n", round + 1);
        ok = false;
        return;
      }
      const fs::path db = dir / ("tasks" + std::to_string(round) + ".db");
      auto manager = std::make_shared<TransferManager>(service.host(), "", db.string());
      register_host_sinks(*manager);
      FolderRun up;
      if (!download_only) {
        up = run_folder(*manager, TransferTaskStorage::upload_category, [&] {
          manager->upload_folder(source.string(), 1, service.target(), 0, 0, 0, "{}");
        });
      }
      const int64_t root = service.top();
      if ((!download_only && up.seconds < 0) || !up.error.empty() || root == 0) {
        std::printf("  round %d: upload failed: %s\n", round + 1, up.error.c_str());
        ok = false;
        return;
      }
      const auto figures = [&](const char* side, const FolderRun& run) {
        std::printf("  round %d: facade %s %.0f files/s (%.2f ms CPU per file, +%.1f MiB)", round + 1, side,
                    count / run.seconds, run.cpu * 1e3 / count, run.resident);
      };
      if (!download_only) {
        figures("upload", up);
        up_rate.push_back(count / up.seconds);
        up_mib.push_back(up.resident);
      }
      if (upload_only) {
        std::printf("\n");
        release(manager);
        return;
      }
      const fs::path target = dir / ("down" + std::to_string(round));
      fs::create_directories(target);
      const FolderRun down = run_folder(*manager, TransferTaskStorage::download_category, [&] {
        manager->download_folder(1, root, target.string(), "Top", "{}");
      });
      const size_t arrived = count_files(target);
      if (!download_only) std::printf("\n");
      if (down.seconds < 0) {
        std::printf("  round %d: download failed: %s\n", round + 1, down.error.c_str());
      } else {
        figures("download", down);
        std::printf(", %zu files arrived%s\n", arrived, down.error.empty() ? "" : (" " + down.error).c_str());
        down_rate.push_back(count / down.seconds);
        down_mib.push_back(down.resident);
      }
      ok = ok && down.seconds > 0 && down.error.empty() && arrived == static_cast<size_t>(count);
      release(manager);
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
    auto curl = [&] {
      if (facade_only) return;
      test::FakeCloud cloud(options);
      const int64_t folder = cloud.add_folder(0, "curl" + std::to_string(round));
      const double s = curl_upload(cloud, folder, source, names, dir / ("curl" + std::to_string(round)));
      size_t arrived = 0;
      for (const auto& f : cloud.files()) arrived += f.parent_id == folder ? 1 : 0;
      std::printf("  round %d: curl upload %.0f files/s (%zu files arrived)%s\n", round + 1, s > 0 ? count / s : 0.0,
                  arrived, s > 0 ? "" : " FAILED");
      ok = ok && s > 0 && arrived == static_cast<size_t>(count);
      if (s > 0) curl_rate.push_back(count / s);
      fs::remove_all(dir / ("curl" + std::to_string(round)));
    };
    if (round % 2 == 0) {
      facade();
      rclone();
      curl();
    } else {
      curl();
      rclone();
      facade();
    }
  }
  const Stat u = stat_of(up_rate), d = stat_of(down_rate), r = stat_of(rclone_rate), c = stat_of(curl_rate);
  std::printf("median (min..max) files/s:\n");
  std::printf("  upload    facade %.0f (%.0f..%.0f), curl same requests %.0f (%.0f..%.0f); facade/curl %.2f\n", u.median,
              u.min, u.max, c.median, c.min, c.max, c.median > 0 ? u.median / c.median : 0.0);
  std::printf("  download  facade %.0f (%.0f..%.0f)", d.median, d.min, d.max);
  if (have_rclone) {
    std::printf(", rclone copy from HTTP %.0f (%.0f..%.0f); facade/rclone %.2f", r.median, r.min, r.max,
                r.median > 0 ? d.median / r.median : 0.0);
  }
  std::printf("\n");
  const Stat um = stat_of(up_mib), dm = stat_of(down_mib);
  std::printf("  resident growth, MiB: upload %.1f (%.1f..%.1f), download %.1f (%.1f..%.1f)\n", um.median, um.min,
              um.max, dm.median, dm.min, dm.max);
  // Later rounds can reuse memory that the process took in earlier ones and kept (thread stacks,
  // what the allocator could not give back): the first round's growth is the one from a fresh
  // process.
  if (!up_mib.empty() || !down_mib.empty()) {
    std::printf("  resident growth of the first round, MiB: upload %.1f, download %.1f\n",
                up_mib.empty() ? 0.0 : up_mib.front(), down_mib.empty() ? 0.0 : down_mib.front());
  }
  return ok ? 0 : 1;
}
