// A transfer engine in a process of its own, for the crash tests: the test kills it with SIGKILL
// at a moment of its choosing and restarts the engine on the same task database.
//
//   resilience_child <host> <database> <plan file> create|resume <marker file> <log file>
//
// "create" makes one task per line of the plan through the facade and writes the marker file
// once every task is stored; "resume" starts every unfinished task and writes the marker. Both
// then keep the engine running until they are killed (or give up after two minutes). The engine
// logs to the log file (appended to, a line at a time, so a kill loses nothing written).
//
// With RESILIENCE_KILL_AT_SECOND_NAME in its environment, the child kills itself (SIGKILL) the
// moment it is about to remove a second name of a regular file: a download's temporary name,
// which goes right after its success is stored.
//
// Plan lines, fields separated by tabs:
//   file_up      <local path>   <service folder id>
//   folder_up    <local path>   <service folder id>
//   file_down    <service file id>   <local parent folder>   <name>
//   folder_down  <service folder id> <local parent folder>   <name>
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <set>
#include <thread>
#include <vector>

#include "api/logging.h"
#include "transfer_manager/transfer_manager.h"

// Takes the place of the C library's remove() for the whole program (std::filesystem::remove
// calls it), so that a kill can land between a stored success and the removal that follows it.
extern "C" int remove(const char* path) noexcept {
  using Remove = int (*)(const char*);
  static const auto real = reinterpret_cast<Remove>(::dlsym(RTLD_NEXT, "remove"));
  static const bool kill_at_second_name = std::getenv("RESILIENCE_KILL_AT_SECOND_NAME") != nullptr;
  struct stat info {};
  if (kill_at_second_name && ::lstat(path, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink > 1) {
    ::raise(SIGKILL);
  }
  return real(path);
}

namespace {

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  return fields;
}

// The tasks stored, each once: the two lists are read one after the other, so a task that
// finishes in between may be in both.
std::size_t stored_tasks(tidewell::TransferManager& manager) {
  std::set<int64_t> ids;
  for (const auto& task : manager.get_unfinished_task(0, 100000)) ids.insert(task.id);
  for (const auto& task : manager.get_finished_task(0, 100000)) ids.insert(task.id);
  return ids.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <host> <database> <plan> create|resume <marker> <log>\n", argv[0]);
    return 2;
  }
  const std::string host = argv[1], database = argv[2], plan_path = argv[3], mode = argv[4], marker = argv[5];
  tidewell::logging::configure_default_logger();
  tidewell::logging::set_log_file(argv[6], 0);
  auto manager = std::make_shared<tidewell::TransferManager>(host, "", database);

  if (mode == "create") {
    std::ifstream plan(plan_path);
    std::size_t count = 0;
    for (std::string line; std::getline(plan, line);) {
      const auto f = split(line);
      if (f.empty()) continue;
      ++count;
      if (f[0] == "file_up" && f.size() == 3) {
        manager->upload_new_file(f[1], 1, std::stoll(f[2]), 0, "", "{}");
      } else if (f[0] == "folder_up" && f.size() == 3) {
        manager->upload_folder(f[1], 1, std::stoll(f[2]), 0, 0, 0, "{}");
      } else if (f[0] == "file_down" && f.size() == 4) {
        manager->download_file(1, std::stoll(f[1]), 0, f[2], f[3], "{}");
      } else if (f[0] == "folder_down" && f.size() == 4) {
        manager->download_folder(1, std::stoll(f[1]), f[2], f[3], "{}");
      } else {
        std::fprintf(stderr, "bad plan line: %s\n", line.c_str());
        return 2;
      }
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stored_tasks(*manager) < count) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "the tasks were not all stored\n");
        return 3;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  } else if (mode == "resume") {
    manager->start_all_unfinished_task_for_upload();
    manager->start_all_unfinished_task_for_download();
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  std::ofstream(marker) << "ready\n";
  // Waits to be killed; the bound only keeps a forgotten child from living on.
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 4;
}
