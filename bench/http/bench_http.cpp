// Throughput of the request engine on loopback: a download and an upload of the same size (1 GiB
// unless a size in MiB is given) through Net_manager, beside the same transfers with the curl
// command-line tool against the same fake server, printed in MB/s with the ratio: several rounds
// (3 unless given), the order of the two sides alternating, then the median and the spread.
//
//   bench_http [size_mib] [rounds]
//
// Both sides run as child processes timed the same way. Nothing is held in memory: the server
// produces the download from a 1 MiB block and counts the upload as it streams in; both sides
// write the download to /dev/null and read the upload from one sparse temporary file, read once
// beforehand so that neither pays for the page cache.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>
#include <algorithm>
#include <cstring>

#include "common/stats.h"
#include "filesystem/filesystem.h"
#include "http_client/src/easy_curl_wrapper.h"
#include "http_client/src/net_manager.h"
#include "support/fake_server.h"

using namespace tidewell;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  bool ok = false;
  double seconds = 0;
  std::string detail;
};

double mb_per_s(uint64_t bytes, double seconds) { return seconds > 0 ? bytes / 1e6 / seconds : 0; }

Result run_engine(Net_manager& net, std::shared_ptr<EasyCurlWrapper> wrapper, Request_type type) {
  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  const auto start = Clock::now();
  wrapper->SetRequestCompletedCb([promise, start](std::shared_ptr<EasyCurlWrapper> w) {
    Result r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.ok = w->isCompletedSucceed();
    r.detail = r.ok ? w->getRespBody()
                    : w->getErrorInfo().get_error_msg() + " curl code " + std::to_string(w->getStatusCode()) +
                          " status " + std::to_string(w->getHttpStatus());
    promise->set_value(r);
  });
  net.add_request(type, wrapper);
  return future.get();
}

Result run_command(const std::string& command) {
  const auto start = Clock::now();
  const int rc = std::system(command.c_str());
  Result r;
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.ok = rc == 0;
  r.detail = "exit " + std::to_string(rc);
  return r;
}

void print_row(const char* what, uint64_t bytes, const Result& engine, const Result& curl) {
  const double e = mb_per_s(bytes, engine.seconds);
  const double c = mb_per_s(bytes, curl.seconds);
  std::printf("%-9s %8.1f MiB | engine %9.1f MB/s (%6.2f s)%s | curl %9.1f MB/s (%6.2f s)%s | engine/curl %.2f\n", what,
              bytes / 1048576.0, e, engine.seconds, engine.ok ? "" : " FAILED", c, curl.seconds,
              curl.ok ? "" : " FAILED", c > 0 ? e / c : 0.0);
  if (!engine.ok) std::printf("  engine: %s\n", engine.detail.c_str());
  if (!curl.ok) std::printf("  curl: %s\n", curl.detail.c_str());
}

// Child process: one transfer through the engine; exit status 0 when it succeeded.
int engine_child(const std::string& what, const std::string& url, const std::string& upload_path, uint64_t size) {
  auto net = std::make_shared<Net_manager>();
  std::map<Request_type, int> limits{{large_download, 5}, {small_download, 15}, {block_upload, 5},
                                     {form_upload, 20}, {api_call, 25}};
  net->init(limits);
  Result r;
  if (what == "--engine-download") {
    auto sink = std::make_shared<FileStream>();
    sink->open("/dev/null", "wb");
    auto request = std::make_shared<HttpRequest>();
    request->url = url;
    auto response = std::make_shared<HttpResponse>();
    response->body = std::make_shared<FileHttpResponseBody>(sink, [](bool, int64_t) {});
    auto wrapper = std::make_shared<EasyCurlWrapper>(request, response, pplx::cancellation_token::none(), GET, "");
    r = run_engine(*net, wrapper, large_download);
  } else {
    // A multipart form part, as the direct upload sends it.
    auto file = std::make_shared<FileStream>();
    file->open(upload_path, "rb");
    auto mime = std::make_shared<MimeData>();
    mime->file = file;
    mime->progress = [](bool, int64_t) {};
    mime->size = static_cast<int64_t>(size);
    auto request = std::make_shared<HttpRequest>();
    request->url = url;
    request->mime_data = mime;
    auto response = std::make_shared<HttpResponse>();
    response->body = std::make_shared<NormalHttpResponseBody>();
    auto wrapper = std::make_shared<EasyCurlWrapper>(request, response, pplx::cancellation_token::none(), POST, "");
    r = run_engine(*net, wrapper, form_upload);
    if (r.ok && r.detail != "{\"received\":" + std::to_string(size) + "}") {
      r.ok = false;
      r.detail = "server counted " + r.detail;
    }
  }
  net->uninit();
  net.reset();
  if (!r.ok) std::fprintf(stderr, "engine: %s\n", r.detail.c_str());
  return r.ok ? 0 : 1;
}

// Reads the whole file once, so that no side pays for bringing it into the page cache.
void warm(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  std::vector<char> buffer(1 << 20);
  while (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
  }
  std::fclose(f);
}

using tidewell::bench_support::Stat;
using tidewell::bench_support::stat_of;

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::string(argv[1]).rfind("--engine-", 0) == 0) {
    return engine_child(argv[1], argv[2], argv[3], std::strtoull(argv[4], nullptr, 10));
  }
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t size = mib << 20;
  const std::string self = std::filesystem::canonical("/proc/self/exe").string();

  test::FakeServer fake;
  const std::string block(1 << 20, 'd');
  fake.on("GET", "/download", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(size, "application/octet-stream",
                             [&](size_t offset, size_t length, httplib::DataSink& sink) {
                               const size_t at = offset % block.size();
                               const size_t n = std::min(length, block.size() - at);
                               return sink.write(block.data() + at, n);
                             });
  });
  fake.on_stream("POST", "/upload",
                 [](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                   uint64_t received = 0;
                   auto count = [&](const char*, size_t n) {
                     received += n;
                     return true;
                   };
                   if (req.is_multipart_form_data()) {
                     reader([](const httplib::MultipartFormData&) { return true; }, count);
                   } else {
                     reader(count);
                   }
                   res.set_content("{\"received\":" + std::to_string(received) + "}", "application/json");
                 });

  // The upload source: a sparse file of the full size (no disk blocks), read once before the
  // rounds so that both sides find it in the page cache.
  const auto upload_path =
      std::filesystem::temp_directory_path() / ("tidewell_bench_upload_" + std::to_string(::getpid()));
  {
    std::FILE* f = std::fopen(upload_path.c_str(), "wb");
    if (f == nullptr || ::ftruncate(fileno(f), static_cast<off_t>(size)) != 0) {
      std::fprintf(stderr, "cannot create %s\n", upload_path.c_str());
      return 1;
    }
    std::fclose(f);
  }
  warm(upload_path);

  // Both sides run as processes, timed the same way (process start included on both).
  const std::string size_text = std::to_string(size);
  const std::string engine_down = "'" + self + "' --engine-download '" + fake.url("/download") + "' '" +
                                  upload_path.string() + "' " + size_text;
  const std::string engine_up =
      "'" + self + "' --engine-upload '" + fake.url("/upload") + "' '" + upload_path.string() + "' " + size_text;
  const std::string curl_down = "curl -sS --fail -o /dev/null '" + fake.url("/download") + "'";
  const std::string curl_up = "curl -sS --fail -o /dev/null -F 'file=@" + upload_path.string() +
                              ";type=application/octet-stream' '" + fake.url("/upload") + "'";

  std::printf("HTTP engine vs curl command-line tool, loopback, one transfer each, %d rounds, order alternating\n",
              rounds);
  bool ok = true;
  for (const auto& [what, engine_cmd, curl_cmd] :
       {std::make_tuple("download", engine_down, curl_down), std::make_tuple("upload", engine_up, curl_up)}) {
    std::vector<double> engine_rate, curl_rate, ratio;
    for (int round = 0; round < rounds; ++round) {
      Result e, c;
      if (round % 2 == 0) {
        e = run_command(engine_cmd);
        c = run_command(curl_cmd);
      } else {
        c = run_command(curl_cmd);
        e = run_command(engine_cmd);
      }
      print_row(what, size, e, c);
      ok = ok && e.ok && c.ok;
      engine_rate.push_back(mb_per_s(size, e.seconds));
      curl_rate.push_back(mb_per_s(size, c.seconds));
      ratio.push_back(c.seconds > 0 && e.seconds > 0 ? c.seconds / e.seconds : 0);
    }
    const Stat e = stat_of(engine_rate), c = stat_of(curl_rate), r = stat_of(ratio);
    std::printf("%-9s median (min..max): engine %.1f (%.1f..%.1f) MB/s | curl %.1f (%.1f..%.1f) MB/s | "
                "engine/curl %.2f (%.2f..%.2f)\n",
                what, e.median, e.min, e.max, c.median, c.min, c.max, r.median, r.min, r.max);
  }
  std::filesystem::remove(upload_path);
  return ok ? 0 : 1;
}
