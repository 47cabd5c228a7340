// Throughput of the request engine on loopback: a download and an upload of the same size (1 GiB
// unless a size in MiB is given) through Net_manager, then the same transfers with the curl
// command-line tool against the same fake server, printed in MB/s with the ratio.
//
//   bench_http [size_mib]
//
// Nothing is held in memory: the server produces the download from a 1 MiB block and counts the
// upload as it streams in; the engine writes the download to /dev/null and reads the upload from
// a sparse temporary file, and so does curl.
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

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const uint64_t size = mib << 20;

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

  // The upload source: a sparse file of the full size (no disk blocks, no memory).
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

  auto net = std::make_shared<Net_manager>();
  std::map<Request_type, int> limits{{large_download, 5}, {small_download, 15}, {block_upload, 5},
                                     {form_upload, 20}, {api_call, 25}};
  net->init(limits);

  // ---- download
  Result engine_down;
  {
    auto sink = std::make_shared<FileStream>();
    sink->open("/dev/null", "wb");
    auto request = std::make_shared<HttpRequest>();
    request->url = fake.url("/download");
    auto response = std::make_shared<HttpResponse>();
    response->body = std::make_shared<FileHttpResponseBody>(sink, [](bool, int64_t) {});
    auto wrapper = std::make_shared<EasyCurlWrapper>(request, response, pplx::cancellation_token::none(), GET, "");
    engine_down = run_engine(*net, wrapper, large_download);
  }
  const Result curl_down = run_command("curl -sS --fail -o /dev/null '" + fake.url("/download") + "'");

  // ---- upload (multipart form part, as the direct upload sends it)
  Result engine_up;
  {
    auto file = std::make_shared<FileStream>();
    file->open(upload_path, "rb");
    auto mime = std::make_shared<MimeData>();
    mime->file = file;
    mime->progress = [](bool, int64_t) {};
    mime->size = static_cast<int64_t>(size);
    auto request = std::make_shared<HttpRequest>();
    request->url = fake.url("/upload");
    request->mime_data = mime;
    auto response = std::make_shared<HttpResponse>();
    response->body = std::make_shared<NormalHttpResponseBody>();
    auto wrapper = std::make_shared<EasyCurlWrapper>(request, response, pplx::cancellation_token::none(), POST, "");
    engine_up = run_engine(*net, wrapper, form_upload);
    if (engine_up.ok && engine_up.detail != "{\"received\":" + std::to_string(size) + "}") {
      engine_up.ok = false;
      engine_up.detail = "server counted " + engine_up.detail;
    }
  }
  const Result curl_up = run_command("curl -sS --fail -o /dev/null -F 'file=@" + upload_path.string() +
                                     ";type=application/octet-stream' '" + fake.url("/upload") + "'");

  net->uninit();
  net.reset();
  std::filesystem::remove(upload_path);

  std::printf("HTTP engine vs curl command-line tool, loopback, one transfer each\n");
  print_row("download", size, engine_down, curl_down);
  print_row("upload", size, engine_up, curl_up);
  return engine_down.ok && engine_up.ok && curl_down.ok && curl_up.ok ? 0 : 1;
}
