// Many small transfers on loopback, each side beside its peer in the same run:
//
//  1. `gets`: N GETs of 4 KiB (10,000 unless given), 25 in flight, from one caller that queues them
//     all at once through Net_manager, beside `curl --parallel --parallel-max 25` fetching the same
//     URLs from the same server. Both sides run as child processes timed the same way (wall time
//     and the child's CPU time from wait4); the server counts the connections each side opened.
//  2. `tasks`: N trivial tasks per direction through the Transferee's scheduler (each finishes
//     as soon as it starts, storing its result like a real task), downloads and uploads at once.
//
//   bench_small [gets|tasks|all] [count] [rounds]
//
// Each measurement runs `rounds` times (5 unless given); the order of engine and curl alternates
// from round to round, and the figures are the median with the spread (min..max).
#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/stats.h"
#include "http_client/src/easy_curl_wrapper.h"
#include "http_client/src/net_manager.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"
#include "transfer_manager/storage/transfer_task_storage.h"
#include "transfer_manager/task/transferee.h"

// Times the engine against curl and times the scheduler alone, with main picking benches by the
// first argument. For `gets`, the parent runs a local server and spawns either curl or this same
// program with `--engine-gets`, so both sides are measured from outside by run_process. The
// server's handler threads and the parent share one ConnectionCounter, which is emptied after each
// child so that its connections are credited to the right side. The task benches stay in this
// process and drive a Transferee on a database in a temp folder. Each bench returns an exit
// status, and main merges them.
extern char** environ;

using namespace tidewell;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using tidewell::bench_support::Stat;
using tidewell::bench_support::stat_of;

// Builds one format out of three copies of the given one: "%.2f" becomes "%.2f (%.2f..%.2f)", so
// median 2, min 1 and max 3 print as "2.00 (1.00..3.00)". The given format must therefore take
// exactly one double.
std::string show(const Stat& s, const char* format) {
  char buf[160];
  std::string f = std::string(format) + " (" + format + ".." + format + ")";
  std::snprintf(buf, sizeof buf, f.c_str(), s.median, s.min, s.max);
  return buf;
}

// ------------------------------------------------------------------------------------------
// Child process: the engine side of `gets`.

int engine_gets_child(const std::string& base_url, int count) {
  auto net = std::make_shared<Net_manager>();
  // The requests below are added as api_call, so its limit of 25 is the one that has to match
  // curl's --parallel-max 25.
  std::map<Request_type, int> limits{{large_download, 5}, {small_download, 15}, {block_upload, 5},
                                     {form_upload, 20}, {api_call, 25}};
  net->init(limits);
  // The callbacks hold references to these locals, so this function may not return before the last
  // callback has run. The wait on done below ensures that.
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0, ok = 0;
  for (int i = 0; i < count; ++i) {
    auto request = std::make_shared<HttpRequest>();
    request->url = base_url + "/blob/" + std::to_string(i);
    auto response = std::make_shared<HttpResponse>();
    response->body = std::make_shared<NormalHttpResponseBody>();
    auto wrapper = std::make_shared<EasyCurlWrapper>(request, response, pplx::cancellation_token::none(), GET, "");
    wrapper->SetRequestCompletedCb([&](std::shared_ptr<EasyCurlWrapper> w) {
      // A reply of the wrong length is not counted as ok. 4096 must stay equal to the blob size
      // bench_gets serves.
      const bool good = w->isCompletedSucceed() && w->getRespBody().size() == 4096;
      std::lock_guard<std::mutex> lock(mutex);
      // Failures count as done too, otherwise one failed request would leave the wait below
      // hanging.
      ++done;
      if (good) ++ok;
      // Notified with the mutex held, so the waiter cannot wake, return and destroy the condition
      // variable in the middle of this call.
      if (done == count) cv.notify_all();
    });
    net->add_request(api_call, std::move(wrapper));
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate covers callbacks that all ran before this wait began, and a count of 0, which
    // passes at once.
    cv.wait(lock, [&] { return done == count; });
  }
  net->uninit();
  net.reset();
  if (ok != count) std::fprintf(stderr, "engine: %d of %d ok\n", ok, count);
  // This becomes the child's exit status, from which run_process sets ok.
  return ok == count ? 0 : 1;
}

// ------------------------------------------------------------------------------------------
// Parent: runs a child and measures it.

struct ProcessRun {
  bool ok = false;
  double wall = 0;
  double cpu = 0;  // user + system of the child
};

// Early returns leave ok false and both times at zero. The program is looked up on PATH, which
// lets "curl" be given by name while the engine side passes a full path.
ProcessRun run_process(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // These pointers borrow the strings in args, which must stay unchanged until the spawn. The cast
  // is there because posix_spawnp takes char* elements.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ProcessRun r;
  // The clock starts before the spawn, so process start-up is part of the wall time on both sides.
  const auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return r;
  int status = 0;
  struct rusage usage {};
  // wait4 reports the usage of this one child, including descendants it has waited for, whereas
  // getrusage with RUSAGE_CHILDREN would add up earlier rounds as well.
  if (wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall = seconds_since(start);
  // Seconds and microseconds are joined: 1 s 250000 us of user time and 0 s 500000 us of system
  // time give 1.75.
  r.cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
  // A child ended by a signal fails the WIFEXITED test and so counts as failed.
  r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return r;
}

// Remote ports seen by the server since the last take: one per connection opened.
class ConnectionCounter {
 public:
  // Called from the server's handler threads, hence the lock. Requests on a kept-alive connection
  // repeat its port and the set folds them into one entry: 250 requests over three connections
  // leave three ports.
  void seen(int port) {
    std::lock_guard<std::mutex> lock(mutex_);
    ports_.insert(port);
  }
  // Counts and clears under one lock, so no port falls between the two. Call it once the child has
  // exited, or its late requests would land in the next side's count.
  size_t take() {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = ports_.size();
    ports_.clear();
    return n;
  }

 private:
  std::mutex mutex_;
  std::set<int> ports_;
};

int bench_gets(const std::string& self, int count, int rounds) {
  test::FakeServer::Options options;
  // Well above the 25 transfers in flight, as a server thread can stay with one kept-alive
  // connection.
  options.threads = 64;
  // The server closes a connection after this many requests (the fake server's default, 100, unless
  // BENCH_KEEP_ALIVE_MAX says otherwise), so both sides reconnect as they would against a real one.
  const char* keep_alive = std::getenv("BENCH_KEEP_ALIVE_MAX");
  // At 100 requests per connection, 10,000 GETs need at least 100 connections, which is the floor
  // for the connection figures printed below.
  options.keep_alive_max = keep_alive != nullptr ? std::strtoull(keep_alive, nullptr, 10) : 100;
  test::FakeServer fake(options);
  const std::string blob(4096, 'g');
  ConnectionCounter connections;
  fake.on("GET", "/blob/.*", [&](const httplib::Request& req, httplib::Response& res) {
    connections.seen(req.remote_port);
    res.set_content(blob, "application/octet-stream");
  });

  test::TempDir dir;
  const auto config = dir / "curl.conf";
  {
    // The inner scope closes and flushes the file before curl is started on it.
    std::ofstream out(config);
    for (int i = 0; i < count; ++i) {
      // Every url gets its own output line, because curl pairs outputs with URLs and would write
      // the unpaired bodies to standard output. The file also keeps thousands of URLs off the
      // command line.
      out << "url = \"" << fake.url("/blob/" + std::to_string(i)) << "\"\noutput = \"/dev/null\"\n";
    }
  }
  std::vector<std::string> engine_cmd{self, "--engine-gets", fake.base_url(), std::to_string(count)};
  std::vector<std::string> curl_cmd{"curl", "-sS", "--no-progress-meter", "--fail", "--parallel",
                                    "--parallel-max", "25", "-K", config.string()};
  // BENCH_WRAP="strace -f -c -e trace=futex -o /tmp/futex" runs both sides under that command
  // (each writes its own file: the side's name is appended).
  if (const char* wrap = std::getenv("BENCH_WRAP")) {
    // Splits the wrapper at spaces, with no quoting, and puts it before the command: "strace -o
    // /tmp/f" for the engine side gives strace, -o, /tmp/f.engine, then the engine's own words.
    auto wrapped = [&](std::vector<std::string> cmd, const std::string& side) {
      std::vector<std::string> words;
      std::string word;
      // The closing null is handled as a separator, so the last word is stored before the loop
      // ends.
      for (const char* p = wrap;; ++p) {
        if (*p == ' ' || *p == '\0') {
          // Runs of spaces produce no empty arguments.
          if (!word.empty()) words.push_back(word);
          word.clear();
          if (*p == '\0') break;
        } else {
          word += *p;
        }
      }
      // The suffix goes on the last word, so the wrapper's output file has to come last. A blank
      // BENCH_WRAP gives no words and leaves the command as it was.
      if (!words.empty()) words.back() += "." + side;
      words.insert(words.end(), cmd.begin(), cmd.end());
      return words;
    };
    engine_cmd = wrapped(engine_cmd, "engine");
    curl_cmd = wrapped(curl_cmd, "curl");
  }

  // Warm-up: one short run of each side (page cache, the server's threads).
  run_process({self, "--engine-gets", fake.base_url(), "200"});
  run_process({"curl", "-sS", "-o", "/dev/null", fake.url("/blob/0")});
  // Drops the warm-up's ports, which would otherwise be added to the first side of round 1.
  connections.take();
  fake.clear_requests();

  std::vector<double> engine_rate, curl_rate, ratio, engine_cpu, curl_cpu, cpu_ratio, engine_conn, curl_conn;
  bool all_ok = true;
  for (int round = 0; round < rounds; ++round) {
    ProcessRun e, c;
    size_t e_conn = 0, c_conn = 0;
    // Run and take belong together: whichever side goes first, its connections are collected
    // before the other starts.
    auto run_engine = [&] {
      e = run_process(engine_cmd);
      e_conn = connections.take();
    };
    auto run_curl = [&] {
      c = run_process(curl_cmd);
      c_conn = connections.take();
    };
    if (round % 2 == 0) {
      run_engine();
      run_curl();
    } else {
      run_curl();
      run_engine();
    }
    fake.clear_requests();
    // One failed run makes the whole bench return 1, while the remaining rounds still go ahead.
    all_ok = all_ok && e.ok && c.ok;
    engine_rate.push_back(count / e.wall);
    curl_rate.push_back(count / c.wall);
    // A ratio of rates, hence curl's time on top: engine 2 s and curl 3 s give 1.5, and above 1
    // the engine is faster. The CPU ratio below is engine over curl, so there below 1 means the
    // engine is cheaper.
    ratio.push_back(c.wall / e.wall);
    engine_cpu.push_back(e.cpu);
    curl_cpu.push_back(c.cpu);
    cpu_ratio.push_back(c.cpu > 0 ? e.cpu / c.cpu : 0);
    engine_conn.push_back(static_cast<double>(e_conn));
    curl_conn.push_back(static_cast<double>(c_conn));
    std::printf("  round %d (%s first): engine %.0f req/s cpu %.2f s %zu conn%s | curl %.0f req/s cpu %.2f s %zu conn%s\n",
                round + 1, round % 2 == 0 ? "engine" : "curl", count / e.wall, e.cpu, e_conn, e.ok ? "" : " FAILED",
                count / c.wall, c.cpu, c_conn, c.ok ? "" : " FAILED");
  }
  std::printf("%d GETs of 4 KiB, 25 in flight, %zu requests per connection at most, %d rounds, median (min..max):\n",
              count, options.keep_alive_max, rounds);
  std::printf("  engine        %s req/s, cpu %s s, connections %s\n", show(stat_of(engine_rate), "%.0f").c_str(),
              show(stat_of(engine_cpu), "%.2f").c_str(), show(stat_of(engine_conn), "%.0f").c_str());
  std::printf("  curl parallel %s req/s, cpu %s s, connections %s\n", show(stat_of(curl_rate), "%.0f").c_str(),
              show(stat_of(curl_cpu), "%.2f").c_str(), show(stat_of(curl_conn), "%.0f").c_str());
  std::printf("  engine/curl   rate %s, cpu %s\n", show(stat_of(ratio), "%.2f").c_str(),
              show(stat_of(cpu_ratio), "%.2f").c_str());
  return all_ok ? 0 : 1;
}

// ------------------------------------------------------------------------------------------
// Trivial tasks through the Transferee.

class TrivialTask : public transmission_task {
 public:
  TrivialTask(int64_t id, std::shared_ptr<ProgressGuard> guard, pplx::cancellation_token_source source,
              std::shared_ptr<Transferee> engine, Transmission_type type, bool store,
              std::function<void(Transmission_type)> done)
      : transmission_task(id, std::move(guard), std::move(source), std::move(engine), type),
        store_(store),
        done_(std::move(done)) {}

  // Finishes inside the call that starts it, with an empty error, so no transfer work enters the
  // figures.
  void start_task() override { finish_task(""); }

  // As a real task: the result is stored under the operation lock (unless told not to), then
  // the base protocol runs.
  void finish_task(const std::string& error) override {
    if (store_) {
      // The lock ends with this block, so the base class's finish_task runs without this task
      // holding it.
      std::unique_lock lock(transferee->operation_lock);
      transferee->storage->mark_task_finished(task_id, error, nullptr);
    }
    transmission_task::finish_task(error);
    // Reported after the base protocol, so that the measured end time includes it.
    done_(type);
  }

 private:
  bool store_;
  std::function<void(Transmission_type)> done_;
};

// main calls this with store off and then on; the gap between the two results is the cost of
// storing. Each round has its own database and Transferee, so no rows or queued tasks carry over.
int bench_tasks(int count, int rounds, bool store) {
  std::printf("trivial tasks %s\n", store ? "storing their result (one write transaction each)"
                                          : "not storing their result (the scheduler and the finish protocol only)");
  std::vector<double> down_rate, up_rate;
  for (int round = 0; round < rounds; ++round) {
    test::TempDir dir;
    auto engine = std::make_shared<Transferee>("http://127.0.0.1:9", "", (dir / "tasks.db").string(),
                                               TransferScenario::normal);
    std::vector<int64_t> downloads, uploads;
    {
      // The guard is shared by all the inserts and released at the end of this block, before the
      // engine is given any id.
      auto guard = engine->storage->get_connection_guard();
      for (int i = 0; i < count; ++i) {
        downloads.push_back(engine->storage->add_download_file_task(1, 100 + i, 1, "", 0, 0, "", "",
                                                                    dir.path().string(), 0, "{}", guard));
        uploads.push_back(engine->storage->add_upload_file_task((dir / "up.bin").string(), 1, 0, 5, 0, 0, 0, "", "{}",
                                                                guard));
      }
    }
    std::mutex mutex;
    std::condition_variable cv;
    int down_done = 0, up_done = 0;
    Clock::time_point down_end, up_end;
    // Runs wherever the tasks finish, so the counters and end times are guarded by the mutex. It
    // captures this round's locals by reference.
    auto on_done = [&](Transmission_type type) {
      std::lock_guard<std::mutex> lock(mutex);
      // The type test comes first, so a finish raises just its own direction's counter. The finish
      // that brings it to count fixes the end time: with a count of 3, the third download does.
      if (type == Transmission_type::download_file && ++down_done == count) down_end = Clock::now();
      if (type == Transmission_type::upload_file && ++up_done == count) up_end = Clock::now();
      if (down_done == count && up_done == count) cv.notify_all();
    };
    // Set before start_task, so that the queued ids are turned into TrivialTask objects. The
    // copied on_done still refers to this round's locals.
    engine->set_task_factory([on_done, store](int64_t id, const std::shared_ptr<SubTask>&, std::shared_ptr<ProgressGuard> g,
                                       pplx::cancellation_token_source s, std::shared_ptr<Transferee> e,
                                       Transmission_type type) -> std::shared_ptr<transmission_task> {
      return std::make_shared<TrivialTask>(id, std::move(g), std::move(s), std::move(e), type, store, on_done);
    });
    engine->start_timer_task();
    const auto start = Clock::now();
    engine->start_task(downloads, download_task_type);
    const double queue_down = seconds_since(start);
    engine->start_task(uploads, upload_task_type);
    const double queue_both = seconds_since(start);
    bool finished = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      // False if either direction is still short of count after 600 seconds.
      finished = cv.wait_for(lock, std::chrono::seconds(600), [&] { return down_done == count && up_done == count; });
    }
    const double down_s = std::chrono::duration<double>(down_end - start).count();
    // Uploads are timed from the same start as downloads, so their rate includes the time spent
    // queueing the downloads: 10,000 uploads ending 2 s after start give 5000 starts/s.
    const double up_s = std::chrono::duration<double>(up_end - start).count();
    std::printf("  round %d: start_task of %d ids %.3f s; downloads %.0f starts/s, uploads %.0f starts/s%s\n",
                round + 1, count, queue_down, count / down_s, count / up_s, finished ? "" : " UNFINISHED");
    (void)queue_both;
    down_rate.push_back(count / down_s);
    up_rate.push_back(count / up_s);
    // The weak pointer shows when the last owner has let the engine go. The loop below waits for
    // that because tasks still running would use the mutex, the counters and the temp folder,
    // which end with this round.
    std::weak_ptr<Transferee> weak = engine;
    engine->timer_source.cancel();
    engine.reset();
    while (!weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Checked after the teardown for the same reason: returning earlier would destroy locals that
    // late tasks still reach.
    if (!finished) return 1;
  }
  std::printf("%d trivial tasks per direction through the Transferee, %d rounds, median (min..max):\n", count, rounds);
  std::printf("  downloads %s starts/s\n", show(stat_of(down_rate), "%.0f").c_str());
  std::printf("  uploads   %s starts/s\n", show(stat_of(up_rate), "%.0f").c_str());
  return 0;
}

// start_task of many ids at once: the queueing itself, with the direction given and looked up.
int bench_start(int count) {
  test::TempDir dir;
  // Neither a task factory nor the timer is set up here, since the figure wanted is how long
  // start_task takes to return.
  auto engine = std::make_shared<Transferee>("http://127.0.0.1:9", "", (dir / "tasks.db").string(),
                                             TransferScenario::normal);
  std::vector<int64_t> ids;
  {
    auto guard = engine->storage->get_connection_guard();
    for (int i = 0; i < count; ++i) {
      ids.push_back(engine->storage->add_download_file_task(1, 100 + i, 1, "", 0, 0, "", "", dir.path().string(), 0,
                                                            "{}", guard));
    }
  }
  auto start = Clock::now();
  engine->start_task(ids, download_task_type);
  const double given = seconds_since(start);
  // Takes the ids out of the pending queue, outside the timed parts, so that the second call
  // queues the same ids afresh.
  for (auto id : ids) engine->task_manager.remove_pending_task(id, download_task_type);
  start = Clock::now();
  engine->start_task(ids);
  const double looked_up = seconds_since(start);
  std::printf("start_task of %d ids: %.3f s with the direction given, %.3f s with it looked up\n", count, given,
              looked_up);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Tested before anything else, so the child neither prints the header nor starts a bench. The
  // argument order must match engine_cmd in bench_gets.
  if (argc >= 4 && std::strcmp(argv[1], "--engine-gets") == 0) return engine_gets_child(argv[2], std::atoi(argv[3]));
  const std::string what = argc > 1 ? argv[1] : "all";
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  // Resolved here to a real path, because under BENCH_WRAP the link itself would name the wrapper
  // by the time it is used.
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();
  std::printf("loopback, %u hardware threads; a shared machine makes these figures noisy\n",
              std::thread::hardware_concurrency());
  // Statuses are or-ed together, so a failed bench does not stop the later ones but still shows in
  // the exit code. A name matching no bench runs nothing and returns 0.
  int rc = 0;
  if (what == "gets" || what == "all") rc |= bench_gets(self, count, rounds);
  if (what == "tasks" || what == "all") {
    rc |= bench_tasks(count, rounds, false);
    rc |= bench_tasks(count, rounds, true);
  }
  // Queueing is quick, so it gets four times the ids: 40,000 for the default count of 10,000.
  if (what == "start" || what == "all") rc |= bench_start(count * 4);
  return rc;
}
