// The fake service (tests/support/fake_cloud) as a standalone program.
//
//   fake_service [--no-record] [--multi-threshold BYTES] [--block-size BYTES]
//
// Listens on 127.0.0.1 on a port the system picks, prints that port on one line of standard
// output, and serves until SIGINT or SIGTERM (or until its parent process ends). Besides the
// service's REST vocabulary it answers a small control vocabulary under "/_fake/" (JSON):
//
//   POST /_fake/folders   {"parent_id":0,"name":"x"}                       -> {"id":N}
//   POST /_fake/files     {"parent_id":0,"name":"a","content_base64":"..."} -> {"id":N}
//   GET  /_fake/folders   -> [{"id","parent_id","name"}]
//   GET  /_fake/files     -> [{"id","parent_id","name","size","sha1","version","in_trash"}]
//   GET  /_fake/requests?path=REGEX -> [{"method","path","headers":{...}}] (recorded requests)
//   POST /_fake/config    {"multi_threshold":N,"block_size":N,"require_auth_token":"t"|null}
//   POST /_fake/faults    {"kind":"fail","path":REGEX,"status":500,"body":"{}","times":1}
//                         {"kind":"delay","path":REGEX,"ms":100,"times":-1}
//                         {"kind":"stall","path":REGEX,"times":1} | {"kind":"clear"}
//
// --no-record drops the request record as it goes (long runs such as the demo).
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <openssl/evp.h>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "support/fake_cloud.h"

namespace {

using nlohmann::json;
using tidewell::test::FakeCloud;
using tidewell::test::FakeServer;

// dump() throws when a string is not valid UTF-8. Inside a guarded handler that ends as a 400,
// because the catch there calls this again and overwrites the status set here.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

std::string base64_decode(const std::string& text) {
  // EVP_DecodeBlock writes 3 bytes for each 4 characters: 8 characters need 6, and this gives 3 *
  // 8 / 4 + 3 = 9. The spare 3 make up for the rounding of the division, and the final resize cuts
  // them off again.
  std::string out(3 * text.size() / 4 + 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // Negative when the length is not a multiple of 4 or a character is outside the alphabet. Empty
  // text gives 0 and so an empty result.
  if (n < 0) throw std::runtime_error("invalid base64");
  std::size_t size = static_cast<std::size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!text.empty() && text.back() == '=') --size;
  // The two checks add up: "YWI=" decodes to 3 bytes and loses one, leaving "ab"; "YQ==" loses
  // two, leaving "a".
  if (text.size() > 1 && text[text.size() - 2] == '=') --size;
  out.resize(size);
  return out;
}

// The handlers hold the cloud by reference and stay registered in its server, so the cloud has to
// live as long as requests can arrive.
void install_control_routes(FakeCloud& cloud) {
  FakeServer& server = cloud.server();
  // Wraps a handler so that what it throws becomes a 400 with the message as "error": malformed
  // JSON, a missing key, a value of the wrong type, bad base64 or a bad pattern. The inner lambda
  // keeps its own copy of the handler, since the parameter is gone by the time a request comes in.
  auto guarded = [](auto handler) {
    return [handler](const httplib::Request& req, httplib::Response& res) {
      try {
        handler(req, res);
      } catch (const std::exception& e) {
        reply(res, 400, json{{"error", e.what()}});
      }
    };
  };
  server.on("POST", "/_fake/folders", guarded([&cloud](const httplib::Request& req, httplib::Response& res) {
              json body = json::parse(req.body);
              // The type of the default decides what value() returns: with a plain 0 it would be
              // int, and ids beyond 32 bits would be cut. "name" has no default, so at() throws
              // without it.
              reply(res, 200, json{{"id", cloud.add_folder(body.value("parent_id", int64_t{0}),
                                                           body.at("name").get<std::string>(),
                                                           body.value("archive_id", int64_t{0}))}});
            }));
  server.on("POST", "/_fake/files", guarded([&cloud](const httplib::Request& req, httplib::Response& res) {
              json body = json::parse(req.body);
              // Missing content makes an empty file. Decoding comes before add_file, so bad base64
              // is answered with 400 and nothing is added.
              const std::string bytes = base64_decode(body.value("content_base64", std::string()));
              reply(res, 200, json{{"id", cloud.add_file(body.value("parent_id", int64_t{0}),
                                                         body.at("name").get<std::string>(), bytes)}});
            }));
  server.on("GET", "/_fake/folders", guarded([&cloud](const httplib::Request&, httplib::Response& res) {
              json list = json::array();
              for (const FakeCloud::Folder& folder : cloud.folders()) {
                list.push_back(json{{"id", folder.id}, {"parent_id", folder.parent_id}, {"name", folder.name}});
              }
              reply(res, 200, list);
            }));
  server.on("GET", "/_fake/files", guarded([&cloud](const httplib::Request&, httplib::Response& res) {
              json list = json::array();
              for (const FakeCloud::File& file : cloud.files()) {
                list.push_back(json{{"id", file.id},
                                    {"parent_id", file.parent_id},
                                    {"name", file.name},
                                    {"size", file.bytes.size()},
                                    {"sha1", FakeCloud::sha1_hex(file.bytes)},
                                    {"version", file.version},
                                    {"in_trash", file.in_trash}});
              }
              reply(res, 200, list);
            }));
  server.on("GET", "/_fake/requests", guarded([&cloud](const httplib::Request& req, httplib::Response& res) {
              // get_param_value returns an empty string for an absent parameter, hence the
              // explicit check: without "path" the pattern matches everything.
              const std::string pattern = req.has_param("path") ? req.get_param_value("path") : ".*";
              json list = json::array();
              for (const auto& recorded : cloud.server().requests(pattern)) {
                json headers = json::object();
                // A JSON object has one value per key: if a header name occurs twice in the same
                // spelling, the later one stays.
                for (const auto& header : recorded.headers) headers[header.first] = header.second;
                list.push_back(json{{"method", recorded.method}, {"path", recorded.path}, {"headers", headers}});
              }
              reply(res, 200, list);
            }));
  server.on("POST", "/_fake/config", guarded([&cloud](const httplib::Request& req, httplib::Response& res) {
              json body = json::parse(req.body);
              // Only the keys present change anything, so a test can set one value and leave the
              // rest. They are applied in order: a wrong type in a later key gives 400 with the
              // earlier ones already set.
              if (body.contains("multi_threshold")) cloud.set_multi_threshold(body["multi_threshold"].get<int64_t>());
              if (body.contains("block_size")) cloud.set_block_size(body["block_size"].get<int64_t>());
              if (body.contains("require_auth_token")) {
                const json& token = body["require_auth_token"];
                // null, or any other value that is not a string, passes nullopt on, while leaving
                // the key out keeps the present setting.
                cloud.require_auth_token(token.is_string() ? std::optional<std::string>(token.get<std::string>())
                                                           : std::nullopt);
              }
              reply(res, 200, json::object());
            }));
  server.on("POST", "/_fake/faults", guarded([&cloud](const httplib::Request& req, httplib::Response& res) {
              json body = json::parse(req.body);
              const std::string kind = body.at("kind").get<std::string>();
              FakeServer& s = cloud.server();
              // Handled first because it is the one kind that needs no "path"; at("path") below
              // would reject it.
              if (kind == "clear") {
                s.clear_faults();
                s.release_stalls();
              } else {
                const std::string path = body.at("path").get<std::string>();
                (void)std::regex(path);  // a bad pattern is a 400 here, not later
                const int times = body.value("times", 1);
                if (kind == "fail") {
                  // "body" is the response text as a JSON string, not a nested object: an object
                  // here fails the conversion and is answered with 400.
                  s.fail_with(path, body.value("status", 500), body.value("body", std::string("{}")), times);
                } else if (kind == "delay") {
                  s.delay(path, std::chrono::milliseconds(body.value("ms", 100)), times);
                } else if (kind == "stall") {
                  s.stall(path, times);
                } else {
                  throw std::runtime_error("unknown fault kind " + kind);
                }
              }
              reply(res, 200, json::object());
            }));
}

}  // namespace

// Options come first, then the signal mask, the cloud with its routes, the optional trimmer and
// the port line. After that the main thread only waits for a signal.
int main(int argc, char** argv) {
  // A test runner that dies must not leave the service behind.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  bool record = true;
  // -1 stands for "not given". Only positive values are passed on below, so 0, or text that atoll
  // reads as 0, also leaves the cloud's own value in place.
  int64_t multi_threshold = -1;
  int64_t block_size = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-record") {
      record = false;
    } else if (arg == "--multi-threshold" && i + 1 < argc) {
      multi_threshold = std::atoll(argv[++i]);
    } else if (arg == "--block-size" && i + 1 < argc) {
      block_size = std::atoll(argv[++i]);
    } else {
      std::cerr << "usage: fake_service [--no-record] [--multi-threshold BYTES] [--block-size BYTES]\n";
      return 2;
    }
  }

  // This set is used twice: blocked here and waited for by sigwait at the end. Unblocked, either
  // signal would end the process by its default action, skipping the cleanup after the wait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts: all inherit it

  FakeCloud cloud;
  if (multi_threshold > 0) cloud.set_multi_threshold(multi_threshold);
  if (block_size > 0) cloud.set_block_size(block_size);
  install_control_routes(cloud);

  std::atomic<bool> stopping{false};
  std::thread trimmer;
  if (!record) {
    // Clears twice a second, not per request, so "/_fake/requests" can still show what came in
    // since the last pass.
    trimmer = std::thread([&cloud, &stopping] {
      while (!stopping.load()) {
        cloud.server().clear_requests();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
      }
    });
  }

  // Printed after the settings and control routes are in place, so whoever reads the port finds
  // them ready. endl flushes; in a pipe the line would otherwise sit in the buffer while the
  // parent waits for it.
  std::cout << cloud.server().port() << std::endl;

  int received = 0;
  // A signal that arrived earlier is still pending because it was blocked, so it ends the wait at
  // once.
  sigwait(&signals, &received);
  stopping.store(true);
  // The trimmer uses the cloud and the flag by reference, so it must end before they are
  // destroyed; destroying a joinable thread would also terminate the program. The join can take up
  // to one 500 ms sleep.
  if (trimmer.joinable()) trimmer.join();
  return 0;
}
