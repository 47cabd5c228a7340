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
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "finder_sync.h"
#include "platform/console_controller.h"
#include "platform/scheduler.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  using overmark::platform::FileURL;

  std::uint16_t port = overmark::constant::kDefaultEndpointPort;
  if (const char* fromEnvironment = std::getenv("OVERMARK_PORT"); fromEnvironment && *fromEnvironment) {
    const auto parsed = parsePort(fromEnvironment);
    if (!parsed) return usage("OVERMARK_PORT is not a port number");
    port = *parsed;
  }
  std::optional<double> runSeconds;
  std::optional<std::filesystem::path> resources;
  std::vector<FileURL> shown;
  std::optional<std::vector<FileURL>> selection;

  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage("missing value for " + option);
    const std::string value = argv[++i];
    if (option == "--port") {
      const auto parsed = parsePort(value);
      if (!parsed) return usage("bad port " + value);
      port = *parsed;
    } else if (option == "--run-seconds") {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0' || !(seconds >= 0) || seconds > 1e7) {
        return usage("bad run time " + value);
      }
      runSeconds = seconds;
    } else if (option == "--resources") {
      resources = std::filesystem::path(value);
    } else if (option == "--show") {
      shown.push_back(FileURL::fromPath(value));
    } else if (option == "--select") {
      if (!selection) selection.emplace();
      selection->push_back(FileURL::fromPath(value));
    } else {
      return usage("unknown option " + option);
    }
  }

  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);

  auto scheduler = std::make_shared<overmark::platform::BackgroundScheduler>();
  auto controller = std::make_shared<overmark::platform::ConsoleController>(std::cout, shown, selection);
  auto extension = overmark::FinderSync::create(
      {controller, scheduler, overmark::platform::Bundle::mainBundle(resources), port});

  std::weak_ptr<overmark::FinderSync> weakExtension = extension;
  controller->setQueries(
      [weakExtension](const FileURL& item) {
        if (auto self = weakExtension.lock()) self->requestBadgeIdentifier(item);
      },
      [weakExtension]() -> std::shared_ptr<overmark::platform::Menu> {
        if (auto self = weakExtension.lock()) return self->menu(overmark::platform::MenuKind::contextualMenuForItems);
        return nullptr;
      });
  std::cout << "toolbar " << extension->toolbarItemName() << " tooltip=" << extension->toolbarItemToolTip()
            << " image=" << (extension->toolbarItemImage().isEmpty() ? "(empty)" : "application icon") << "\n"
            << "polling 127.0.0.1:" << port << std::endl;
  controller->showItems();

  const auto deadline =
      runSeconds ? std::optional(std::chrono::steady_clock::now() +
                                 std::chrono::milliseconds(static_cast<long long>(*runSeconds * 1000)))
                 : std::nullopt;
  while (!stopRequested && (!deadline || std::chrono::steady_clock::now() < *deadline)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  controller->setQueries(nullptr, nullptr);
  // A running tick keeps the extension alive until it ends and schedules nothing further. It may be
  // inside a request: wait for it (every request ends within its deadline) so that the process
  // clean-up, which ends libcurl's global state, never runs under it.
  std::weak_ptr<overmark::FinderSync> running = extension;
  extension.reset();
  const auto tickDeadline = std::chrono::steady_clock::now() + 2 * overmark::constant::kRequestTimeout;
  while (!running.expired() && std::chrono::steady_clock::now() < tickDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const bool tickEnded = running.expired();
  scheduler.reset();
  std::cout << "stopped" << std::endl;
  if (!tickEnded) {
    // A tick of several slow requests is still running: leave without the process clean-up.
    std::quick_exit(0);
  }
  return 0;
}
