// The extension's entry point: runs the extension against a console file manager that prints the
// badges and menus it is asked to show.
//
//   overmark [--port N] [--run-seconds S] [--resources DIR] [--show PATH]... [--select PATH]...
//
// The endpoint port also comes from the environment variable OVERMARK_PORT (default 61242). Without
// --run-seconds the program runs until SIGINT or SIGTERM.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "finder_sync.h"
#include "platform/console_controller.h"
#include "platform/scheduler.h"

namespace {

using overmark::FinderSync;
using overmark::platform::ConsoleController;
using overmark::platform::FileURL;

std::atomic<bool> stopRequested{false};

void onSignal(int) { stopRequested = true; }

std::optional<std::uint16_t> parsePort(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

int usage(const std::string& problem) {
  std::cerr << "overmark: " << problem << "\n"
            << "usage: overmark [--port N] [--run-seconds S] [--resources DIR] [--show PATH]... "
               "[--select PATH]...\n";
  return 2;
}

struct Options {
  std::uint16_t port = overmark::constant::kDefaultEndpointPort;
  std::optional<double> runSeconds;  // run until a signal when empty
  std::optional<std::filesystem::path> resources;
  std::vector<FileURL> shown;
  std::optional<std::vector<FileURL>> selection;
};

// Fills `options` from OVERMARK_PORT and the command line; returns what is wrong with them, "" when
// nothing is.
std::string readOptions(int argc, char** argv, Options* options) {
  if (const char* fromEnvironment = std::getenv("OVERMARK_PORT"); fromEnvironment && *fromEnvironment) {
    const auto parsed = parsePort(fromEnvironment);
    if (!parsed) return "OVERMARK_PORT is not a port number";
    options->port = *parsed;
  }
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return "missing value for " + option;
    const std::string value = argv[++i];
    if (option == "--port") {
      const auto parsed = parsePort(value);
      if (!parsed) return "bad port " + value;
      options->port = *parsed;
    } else if (option == "--run-seconds") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(seconds >= 0) || seconds > 1e7) return "bad run time " + value;
      options->runSeconds = seconds;
    } else if (option == "--resources") {
      options->resources = std::filesystem::path(value);
    } else if (option == "--show") {
      options->shown.push_back(FileURL::fromPath(value));
    } else if (option == "--select") {
      if (!options->selection) options->selection.emplace();
      options->selection->push_back(FileURL::fromPath(value));
    } else {
      return "unknown option " + option;
    }
  }
  return "";
}

// The console file manager asks the extension for badges and menus for as long as it lives.
void connectQueries(ConsoleController& controller, const std::shared_ptr<FinderSync>& extension) {
  std::weak_ptr<FinderSync> weakExtension = extension;
  controller.setQueries(
      [weakExtension](const FileURL& item) {
        if (auto self = weakExtension.lock()) self->requestBadgeIdentifier(item);
      },
      [weakExtension]() -> std::shared_ptr<overmark::platform::Menu> {
        if (auto self = weakExtension.lock()) return self->menu(overmark::platform::MenuKind::contextualMenuForItems);
        return nullptr;
      });
}

// Until SIGINT or SIGTERM, or until `runSeconds` have passed.
void waitForStop(const std::optional<double>& runSeconds) {
  const auto deadline =
      runSeconds ? std::optional(std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(static_cast<long long>(*runSeconds * 1000)))
                 : std::nullopt;
  while (!stopRequested && (!deadline || std::chrono::steady_clock::now() < *deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Lets go of the extension. A running tick keeps it alive until it ends and schedules nothing further.
// It may be inside a request: wait for it (every request ends within its deadline) so that the process
// clean-up, which ends libcurl's global state, never runs under it. False when the tick is still running.
bool releaseExtension(std::shared_ptr<FinderSync> extension) {
  std::weak_ptr<FinderSync> running = extension;
  extension.reset();
  const auto tickDeadline = std::chrono::steady_clock::now() + 2 * overmark::constant::kRequestTimeout;
  while (!running.expired() && std::chrono::steady_clock::now() < tickDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return running.expired();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const std::string problem = readOptions(argc, argv, &options); !problem.empty()) return usage(problem);

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  auto scheduler = std::make_shared<overmark::platform::BackgroundScheduler>();
  auto controller = std::make_shared<ConsoleController>(std::cout, options.shown, options.selection);
  auto extension = FinderSync::create(
      {controller, scheduler, overmark::platform::Bundle::mainBundle(options.resources), options.port});
  connectQueries(*controller, extension);
  std::cout << "toolbar " << extension->toolbarItemName() << " tooltip=" << extension->toolbarItemToolTip()
            << " image=" << (extension->toolbarItemImage().isEmpty() ? "(empty)" : "application icon") << "\n"
            << "polling 127.0.0.1:" << options.port << std::endl;
  controller->showItems();

  waitForStop(options.runSeconds);

  controller->setQueries(nullptr, nullptr);
  const bool tickEnded = releaseExtension(std::move(extension));
  scheduler.reset();
  std::cout << "stopped" << std::endl;
  if (!tickEnded) {
    // A tick of several slow requests is still running: leave without the process clean-up.
    std::quick_exit(0);
  }
  return 0;
}
