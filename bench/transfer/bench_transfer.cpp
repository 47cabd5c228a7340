// Whole transfers through the TransferManager facade on loopback, beside the curl command-line
// tool against the same server in the same run:
//
//   download   a file of the given size (1 GiB unless given) through download_file, beside
//              `curl -o` of the same route;
//   upload     the same bytes as a direct (single request) upload through upload_new_file, beside
//              its bound: SHA-1 of the file (a child hashing it) plus the same single request
//              (`curl -F` with the engine's form part and headers to the same upload route);
//   multipart  the same bytes as a multipart upload (blocks of 4 MiB) through upload_new_file,
//              beside its bound: SHA-1 of the file (a child hashing it) plus the same block
//              requests the engine sends (same route, queries and headers, one request per
//              block) sent five at once by one `curl --parallel --parallel-max 5`, each body
//              streamed from a file holding that block alone (cut from the source before the
//              rounds). The block SHA-1 values of the queries are computed beforehand: the bound
//              hashes the file once, the engine hashes it once whole and once per block.
//
//   bench_transfer [size_mib] [rounds] [only] the benchmark (1024 MiB, 5 rounds unless given; only
//                                             one of download, upload, multipart when named)
//   bench_transfer --serve [size_mib]         the server alone (for bench/js/transfer.js): prints
//                                             its port on one line and serves until standard
//                                             input closes
//
// The hashing child uses the engine's SHA-1 (OpenSSL's, 1 MiB reads), the faster of the two at
// hand: coreutils `sha1sum` is timed beside it for reference, and a second multipart ratio is
// printed against a bound built from it.
//
// Every side runs as a child process timed the same way, through bench_measure (beside this
// program): wall time from spawn to exit, and the child's peak resident memory (ru_maxrss from
// wait4; a child's figure starts from the peak of the process that spawned it, hence the small
// helper; the header shows that floor as the peak of `true`). The engine child builds a TransferManager
// on a task store in the temp folder, creates one task, polls until it has ended (finished, or
// failed: then it reports the error at once) and lets the manager go. The upload sources are one file written to the temp folder (under two names, hard
// links) and the block files; all are read once before each round, so that no side pays for
// bringing them into the page cache. Downloads land in the temp folder and are removed after
// each round; the temp folder is removed at the end. Ratios are engine time / peer time: below
// 1 the engine is faster.
//
// The server is the fake service with its heavy routes replaced by lean ones, so that the server
// costs little and the same for both sides: the download streams a repeated 1 MiB pseudo-random
// block (its SHA-1 computed once), uploads are counted as they stream in and kept nowhere, and
// neither the file nor the blocks are checked against their SHA-1 on the server.
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/host_sinks.h"
#include "common/stats.h"
#include "support/fake_cloud.h"
#include "support/temp_dir.h"
#include "transfer_manager/transfer_manager.h"

using namespace tidewell;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kFileId = 7;
constexpr int64_t kBlock = 1 << 20;
constexpr int64_t kPartSize = 4 << 20;

// The 1 MiB block the download repeats and the upload file is made of.
std::string make_block() {
  std::string block(kBlock, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ULL;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return block;
}

std::string hex(const unsigned char* bytes, unsigned n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

// SHA-1 of `size` bytes made of the block repeated.
std::string sha1_of_repeated(const std::string& block, int64_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  for (int64_t done = 0; done < size; done += kBlock) {
    EVP_DigestUpdate(ctx, block.data(), static_cast<size_t>(std::min<int64_t>(kBlock, size - done)));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  return hex(digest, n);
}

// Child: SHA-1 of a file read in 1 MiB pieces (the hashing half of the multipart bound).
int sha1_child(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 1;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
  std::vector<char> buffer(kBlock);
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0) EVP_DigestUpdate(ctx, buffer.data(), n);
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return len == 20 ? 0 : 1;
}

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                       (uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += alphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    uint32_t v = uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    if (i + 1 < bytes.size()) v |= uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// ------------------------------------------------------------------------------------------
// The server: the fake service with lean routes for the transfers themselves.

class BenchServer {
 public:
  explicit BenchServer(int64_t size) : size_(size), block_(make_block()), sha1_(sha1_of_repeated(block_, size)) {
    test::FakeServer::Options options;
    options.threads = 32;
    cloud_ = std::make_unique<test::FakeCloud>(options);
    install();
  }

  std::string host() const { return cloud_->host(); }
  std::string upload_server() const { return cloud_->upload_server(); }
  std::string url(const std::string& path) const { return cloud_->server().url(path); }
  const std::string& block() const { return block_; }
  const std::string& sha1() const { return sha1_; }
  // Bytes the last upload route counted.
  int64_t received() const { return received_.load(); }
  void forget_requests() { cloud_->server().clear_requests(); }
  void reset_received() { received_ = 0; }

 private:
  static void answer(httplib::Response& res, const json& body) {
    res.status = 200;
    res.set_content(body.dump(), "application/json");
  }

  json file_json(int64_t id, const std::string& name) const {
    return json{{"id", id},           {"parent_id", 0},   {"name", name},     {"size", size_},
                {"version", 1},       {"in_trash", false}, {"disable_check_item_size", false},
                {"sha1", sha1_},      {"type", "file"},    {"folder_id", 0},  {"unencrypted_sha1", sha1_}};
  }

  // Counts a streamed body (multipart parts' contents, or the raw body).
  int64_t count(const httplib::Request& req, const httplib::ContentReader& reader) {
    int64_t n = 0;
    auto add = [&](const char*, size_t length) {
      n += static_cast<int64_t>(length);
      return true;
    };
    if (req.is_multipart_form_data()) {
      reader([](const httplib::MultipartFormData&) { return true; }, add);
    } else {
      reader(add);
    }
    return n;
  }

  void install() {
    test::FakeServer& s = cloud_->server();
    s.on("GET", "/api/v1/file/info/\\d+",
         [this](const httplib::Request&, httplib::Response& res) { answer(res, file_json(kFileId, "bench.bin")); });
    s.on("GET", "/api/v1/file/download/\\d+", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"bench.bin\"");
      res.set_content_provider(static_cast<size_t>(size_), "application/octet-stream",
                               [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                 const size_t at = offset % block_.size();
                                 const size_t n = std::min(length, block_.size() - at);
                                 return sink.write(block_.data() + at, n);
                               });
    });
    s.on("POST", "/api/v1/file/try_fast_upload",
         [](const httplib::Request&, httplib::Response& res) { answer(res, json{{"is_file_existed", false}}); });
    s.on("POST", "/api/v1/file/is_file_exist",
         [](const httplib::Request&, httplib::Response& res) { answer(res, json{{"is_file_existed", false}}); });
    // A file whose name starts with "multi" gets a multipart session, any other a direct address.
    s.on("POST", "/api/v1/file/start_multi_upload(/\\d+)?", [this](const httplib::Request& req, httplib::Response& res) {
      const json body = json::parse(req.body, nullptr, false);
      const std::string name = body.is_object() ? body.value("file_name", "") : "";
      if (name.rfind("multi", 0) == 0) {
        answer(res, json{{"multi", true},
                         {"upload_server", cloud_->upload_server()},
                         {"upload_id", "bench"},
                         {"upload_token", "t"},
                         {"checksum", "c"},
                         {"block_size", kPartSize}});
      } else {
        answer(res, json{{"multi", false}, {"upload_url", cloud_->host() + "/direct_upload/bench?signature=t"}});
      }
    });
    s.on_stream("POST", "/direct_upload/.+",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  received_ = count(req, reader);
                  answer(res, json{{"id", kFileId + 1}, {"name", "upload.bin"}});
                });
    s.on("POST", "/upload_server/get_uploads",
         [](const httplib::Request&, httplib::Response& res) { answer(res, json{{"upload_parts", json::array()}}); });
    s.on_stream("POST", "/upload_server/multi_upload",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  const int64_t n = count(req, reader);
                  received_ += n;
                  const std::string index = req.has_param("block_index") ? req.get_param_value("block_index") : "0";
                  const std::string sha1 = req.has_param("sha1") ? req.get_param_value("sha1") : "";
                  answer(res, json{{"upload_part", json{{"id", std::atoll(index.c_str())}, {"size", n}, {"sha1", sha1}}}});
                });
    s.on("POST", "/upload_server/finish_upload", [](const httplib::Request&, httplib::Response& res) {
      answer(res, json{{"id", kFileId + 2}, {"name", "multi.bin"}});
    });
    // For bench/js/transfer.js: the count of the last upload, and its reset.
    s.on("GET", "/bench/received",
         [this](const httplib::Request&, httplib::Response& res) { answer(res, json{{"received", received_.load()}}); });
    s.on("POST", "/bench/reset", [this](const httplib::Request&, httplib::Response& res) {
      received_ = 0;
      answer(res, json::object());
    });
    // A plain sending of bytes: counted, nothing else.
    s.on_stream("POST", "/bench/sink",
                [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                  received_ = count(req, reader);
                  answer(res, json{{"received", received_.load()}});
                });
  }

  int64_t size_;
  std::string block_;
  std::string sha1_;
  std::unique_ptr<test::FakeCloud> cloud_;
  std::atomic<int64_t> received_{0};
};

// ------------------------------------------------------------------------------------------
// Child: one task through the facade.

int engine_child(const std::string& what, const std::string& host, const std::string& dir, const std::string& path) {
  int rc = 1;
  try {
    auto manager = std::make_shared<TransferManager>(host, "", dir + "/tasks-" + std::to_string(::getpid()) + ".db");
    tidewell::bench_support::register_host_sinks(*manager);
    if (what == "download") {
      manager->download_file(1, kFileId, 0, path, "bench.bin", "{}");
    } else {
      manager->upload_new_file(path, 1, 0, 0, "", "{}");
    }
    // Done once the task is in the finished list, or in the unfinished one with a finish time
    // (it ended with an error).
    const auto deadline = Clock::now() + std::chrono::minutes(10);
    std::shared_ptr<Task> done;
    while (!done && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      for (const auto& t : manager->get_finished_task(0, 10)) done = std::make_shared<Task>(t);
      for (const auto& t : manager->get_unfinished_task(0, 10)) {
        if (t.finish_time != 0) done = std::make_shared<Task>(t);
      }
    }
    if (!done) {
      std::fprintf(stderr, "engine: no finished task\n");
    } else if (!done->error.empty()) {
      std::fprintf(stderr, "engine: %s\n", done->error.c_str());
    } else {
      rc = 0;
    }
    std::weak_ptr<Transferee> engine = manager->transferee;
    manager.reset();
    while (!engine.expired() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "engine: %s\n", e.what());
  }
  return rc;
}

// ------------------------------------------------------------------------------------------
// Parent.

struct Run {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;  // ru_maxrss of the child
};

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the command through bench_measure and reads its figures.
Run run_process(const std::string& measure, const std::vector<std::string>& args) {
  std::string command = quoted(measure);
  for (const auto& a : args) command += " " + quoted(a);
  Run r;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return r;
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  ::pclose(pipe);
  const json figures = json::parse(out, nullptr, false);
  if (!figures.is_object()) return r;
  r.ok = figures.value("ok", false);
  r.seconds = figures.value("seconds", 0.0);
  r.peak_mib = figures.value("peak_mib", 0.0);
  return r;
}

using tidewell::bench_support::Stat;
using tidewell::bench_support::stat_of;

// Reads the whole file once, so that no side pays for bringing it into the page cache.
void warm(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return;
  std::vector<char> buffer(kBlock);
  while (std::fread(buffer.data(), 1, buffer.size(), f) == buffer.size()) {
  }
  std::fclose(f);
}

bool write_file(const std::filesystem::path& path, const std::string& block, int64_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = true;
  for (int64_t done = 0; ok && done < size; done += kBlock) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(kBlock, size - done));
    ok = std::fwrite(block.data(), 1, n, f) == n;
  }
  return std::fclose(f) == 0 && ok;
}

// One block of the multipart bound: a file holding the block's bytes alone, and their SHA-1.
struct BlockFile {
  std::filesystem::path path;
  std::string sha1;
};

// Cuts the file into files of `part` bytes (the last one shorter), as the engine cuts its blocks.
std::vector<BlockFile> cut_blocks(const std::filesystem::path& source, const std::filesystem::path& dir,
                                  int64_t part) {
  std::vector<BlockFile> blocks;
  std::FILE* in = std::fopen(source.c_str(), "rb");
  if (in == nullptr) return blocks;
  std::vector<char> buffer(static_cast<size_t>(part));
  size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
    BlockFile block;
    block.path = dir / ("block-" + std::to_string(blocks.size() + 1));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_Digest(buffer.data(), n, digest, &len, EVP_sha1(), nullptr);
    block.sha1 = hex(digest, len);
    std::FILE* out = std::fopen(block.path.c_str(), "wb");
    const bool ok = out != nullptr && std::fwrite(buffer.data(), 1, n, out) == n;
    if (out == nullptr || std::fclose(out) != 0 || !ok) {
      std::fclose(in);
      return {};
    }
    blocks.push_back(std::move(block));
  }
  std::fclose(in);
  return blocks;
}

// A curl configuration that sends every block as the engine does: POST of the raw block to the
// upload server's block route with the session's queries, the block index and its SHA-1, the
// same two headers, in chunked transfer encoding (the engine declares no length for a body it
// streams); five at once.
bool write_block_config(const std::filesystem::path& config, const std::string& upload_server,
                        const std::vector<BlockFile>& blocks) {
  std::FILE* f = std::fopen(config.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "silent\nno-progress-meter\nshow-error\nfail\nparallel\nparallel-max = 5\nrequest = \"POST\"\n"
                  "header = \"Content-Type: application/octet-stream\"\nheader = \"Expect:\"\n"
                  "header = \"Transfer-Encoding: chunked\"\n");
  for (size_t i = 0; i < blocks.size(); ++i) {
    std::fprintf(f,
                 "url = \"%s/multi_upload?upload_id=bench&upload_token=t&checksum=c&block_index=%zu&sha1=%s\"\n"
                 "upload-file = \"%s\"\noutput = \"/dev/null\"\n",
                 upload_server.c_str(), i + 1, blocks[i].sha1.c_str(), blocks[i].path.c_str());
  }
  return std::fclose(f) == 0;
}

// The last 32 bytes of the file (zero-filled when shorter), as the engine's fileTail header.
std::string file_tail(const std::filesystem::path& path, int64_t size) {
  std::string tail(32, '\0');
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    if (std::fseek(f, static_cast<long>(std::max<int64_t>(0, size - 32)), SEEK_SET) == 0 &&
        std::fread(&tail[0], 1, tail.size(), f) == 0) {
      tail.assign(32, '\0');
    }
    std::fclose(f);
  }
  return base64(tail);
}

struct Row {
  std::string what;
  std::string side;
  std::vector<double> seconds;
  std::vector<double> peak;
  bool ok = true;
};

void print_row(const Row& row, int64_t size) {
  const Stat s = stat_of(row.seconds), p = stat_of(row.peak);
  std::printf("%-10s %-26s %7.2f s (%6.2f..%6.2f) %8.1f MB/s %8.1f MiB (%6.1f..%6.1f)%s\n", row.what.c_str(),
              row.side.c_str(), s.median, s.min, s.max, s.median > 0 ? size / 1e6 / s.median : 0.0, p.median, p.min,
              p.max, row.ok ? "" : "  FAILED");
}

void print_ratio(const std::string& what, const char* name, const std::vector<double>& ratios, const char* meaning) {
  const Stat r = stat_of(ratios);
  std::printf("%-10s %-26s %7.2f   (%6.2f..%6.2f)  %s\n", what.c_str(), name, r.median, r.min, r.max, meaning);
}

int bench(const std::string& self, int64_t size, int rounds, const std::string& only) {
  const auto runs = [&](const char* what) { return only.empty() || only == what; };
  const std::string measure = (std::filesystem::path(self).parent_path() / "bench_measure").string();
  BenchServer server(size);
  test::TempDir dir;
  const auto direct = dir / "direct.bin";
  const auto multi = dir / "multi.bin";
  if (!write_file(direct, server.block(), size)) {
    std::fprintf(stderr, "cannot write %s\n", direct.c_str());
    return 1;
  }
  std::filesystem::create_hard_link(direct, multi);
  const auto block_dir = dir / "blocks";
  std::filesystem::create_directories(block_dir);
  const std::vector<BlockFile> blocks = cut_blocks(direct, block_dir, kPartSize);
  const auto block_config = dir / "blocks.curl";
  if (blocks.empty() || !write_block_config(block_config, server.upload_server(), blocks)) {
    std::fprintf(stderr, "cannot cut %s into blocks\n", direct.c_str());
    return 1;
  }
  const std::string tail = file_tail(direct, size);
  // Brings every source into the page cache (again), so that no side pays for reading the disk.
  auto warm_all = [&] {
    warm(direct);
    for (const auto& b : blocks) warm(b.path);
  };
  const auto down = dir / "down";
  std::filesystem::create_directories(down);
  const std::string host = server.host();
  const std::string base = dir.path().string();

  auto run_upload = [&](const std::vector<std::string>& args) {
    server.reset_received();
    return run_process(measure, args);
  };
  auto check_received = [&](Run& r) {
    if (r.ok && server.received() != size) {
      std::fprintf(stderr, "server counted %lld bytes\n", static_cast<long long>(server.received()));
      r.ok = false;
    }
  };
  auto check_download = [&](Run& r, const std::filesystem::path& file) {
    std::error_code error;
    if (r.ok && std::filesystem::file_size(file, error) != static_cast<uintmax_t>(size)) r.ok = false;
    std::filesystem::remove(file, error);
  };

  Row down_engine{"download", "engine (download_file)", {}, {}};
  Row down_curl{"download", "curl -o", {}, {}};
  Row up_engine{"upload", "engine (upload_new_file)", {}, {}};
  Row up_hash{"upload", "bound: sha1 child", {}, {}};
  Row up_curl{"upload", "bound: curl -F", {}, {}};
  Row multi_engine{"multipart", "engine (4 MiB blocks)", {}, {}};
  Row multi_hash{"multipart", "bound: sha1 child", {}, {}};
  Row multi_send{"multipart", "bound: curl, 5 at once", {}, {}};
  Row multi_sha1sum{"multipart", "(coreutils sha1sum)", {}, {}};
  std::vector<double> down_ratio, up_ratio, multi_ratio, multi_sha1sum_ratio;

  auto record = [](Row& row, const Run& r) {
    row.seconds.push_back(r.seconds);
    row.peak.push_back(r.peak_mib);
    row.ok = row.ok && r.ok;
  };

  std::printf("%lld MiB per transfer, %d rounds, order alternating; loopback, %u hardware threads; peak RSS floor "
              "(peak of `true`) %.1f MiB; load %s\n",
              static_cast<long long>(size >> 20), rounds, std::thread::hardware_concurrency(),
              run_process(measure, {"true"}).peak_mib, [] {
                static char text[64] = "?";
                if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
                  if (std::fgets(text, sizeof text, f) == nullptr) text[0] = 0;
                  std::fclose(f);
                  text[std::strcspn(text, "\n")] = 0;
                }
                return text;
              }());
  for (int round = 0; round < rounds; ++round) {
    const bool engine_first = round % 2 == 0;
    // Download.
    if (runs("download")) {
      Run e, c;
      const auto e_file = down / "bench.bin";
      const auto c_file = down / "curl.bin";
      auto engine = [&] {
        e = run_process(measure, {self, "--engine", "download", host, base, down.string()});
        check_download(e, e_file);
      };
      auto curl = [&] {
        c = run_process(measure, {"curl", "-sS", "--fail", "-o", c_file.string(), server.url("/api/v1/file/download/7")});
        check_download(c, c_file);
      };
      if (engine_first) {
        engine();
        curl();
      } else {
        curl();
        engine();
      }
      record(down_engine, e);
      record(down_curl, c);
      down_ratio.push_back(e.seconds / c.seconds);
      std::printf("  round %d download  engine %6.2f s %7.1f MiB%s | curl %6.2f s %7.1f MiB%s\n", round + 1, e.seconds,
                  e.peak_mib, e.ok ? "" : " FAILED", c.seconds, c.peak_mib, c.ok ? "" : " FAILED");
    }
    server.forget_requests();
    // Direct upload beside hashing plus the same single request.
    if (runs("upload")) {
      warm_all();
      Run e, h, c;
      auto engine = [&] {
        e = run_upload({self, "--engine", "upload", host, base, direct.string()});
        check_received(e);
      };
      auto curl = [&] {
        h = run_process(measure, {self, "--sha1", direct.string()});
        c = run_upload({"curl", "-sS", "--fail", "-o", "/dev/null", "-H", "Expect:", "-H", "fileTail: " + tail, "-F",
                         "file=@" + direct.string() + ";filename=file;type=application/octet-stream",
                         server.url("/direct_upload/bench?signature=t")});
        check_received(c);
      };
      if (engine_first) {
        engine();
        curl();
      } else {
        curl();
        engine();
      }
      record(up_engine, e);
      record(up_hash, h);
      record(up_curl, c);
      up_ratio.push_back(e.seconds / (h.seconds + c.seconds));
      std::printf("  round %d upload    engine %6.2f s %7.1f MiB%s | sha1 %6.2f s + curl %6.2f s %7.1f MiB%s\n",
                  round + 1, e.seconds, e.peak_mib, e.ok ? "" : " FAILED", h.seconds, c.seconds, c.peak_mib,
                  c.ok && h.ok ? "" : " FAILED");
    }
    server.forget_requests();
    // Multipart upload beside hashing plus the same block requests, five at once.
    if (runs("multipart")) {
      warm_all();
      Run e, h, c, s;
      auto engine = [&] {
        e = run_upload({self, "--engine", "upload", host, base, multi.string()});
        check_received(e);
      };
      auto bound = [&] {
        h = run_process(measure, {self, "--sha1", multi.string()});
        // Through a shell only to keep its printed sum off the figures bench_measure prints.
        s = run_process(measure, {"sh", "-c", "exec sha1sum \"$1\" >/dev/null", "sh", multi.string()});
        c = run_upload({"curl", "-K", block_config.string()});
        check_received(c);
      };
      if (engine_first) {
        engine();
        bound();
      } else {
        bound();
        engine();
      }
      record(multi_engine, e);
      record(multi_hash, h);
      record(multi_send, c);
      record(multi_sha1sum, s);
      multi_ratio.push_back(e.seconds / (h.seconds + c.seconds));
      multi_sha1sum_ratio.push_back(e.seconds / (s.seconds + c.seconds));
      std::printf("  round %d multipart engine %6.2f s %7.1f MiB%s | sha1 %6.2f s + curl %6.2f s %7.1f MiB%s"
                  " (sha1sum %.2f s)\n",
                  round + 1, e.seconds, e.peak_mib, e.ok ? "" : " FAILED", h.seconds, c.seconds, c.peak_mib,
                  c.ok && h.ok ? "" : " FAILED", s.seconds);
    }
    server.forget_requests();
  }

  std::printf("\n%-10s %-26s %-26s %-13s %s\n", "transfer", "side", "time median (min..max)", "rate",
              "peak RSS median (min..max)");
  if (runs("download")) {
    for (const Row* row : {&down_engine, &down_curl}) print_row(*row, size);
    print_ratio("download", "ratio", down_ratio, "engine time / curl time (below 1: engine faster)");
  }
  if (runs("upload")) {
    for (const Row* row : {&up_engine, &up_hash, &up_curl}) print_row(*row, size);
    print_ratio("upload", "ratio", up_ratio, "engine time / (sha1 + curl) time (below 1: engine beats the bound)");
  }
  if (runs("multipart")) {
    for (const Row* row : {&multi_engine, &multi_hash, &multi_send, &multi_sha1sum}) print_row(*row, size);
    print_ratio("multipart", "ratio", multi_ratio, "engine time / (sha1 + curl) time (below 1: engine beats the bound)");
    print_ratio("multipart", "ratio (sha1sum bound)", multi_sha1sum_ratio, "engine time / (sha1sum + curl) time");
  }
  std::printf("\n");
  const bool ok = down_engine.ok && down_curl.ok && up_engine.ok && up_hash.ok && up_curl.ok && multi_engine.ok &&
                  multi_hash.ok && multi_send.ok && multi_sha1sum.ok;
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 5 && args[0] == "--engine") return engine_child(args[1], args[2], args[3], args[4]);
  if (args.size() == 2 && args[0] == "--sha1") return sha1_child(args[1]);
  if (!args.empty() && args[0] == "--serve") {
    const int64_t size = (args.size() > 1 ? std::atoll(args[1].c_str()) : 1024) << 20;
    BenchServer server(size);
    std::cout << server.host().substr(server.host().rfind(':') + 1) << std::endl;
    // Serves until standard input closes (the parent ended or closed it).
    char c;
    while (std::cin.get(c)) {
    }
    return 0;
  }
  const int64_t mib = !args.empty() ? std::atoll(args[0].c_str()) : 1024;
  const int rounds = args.size() > 1 ? std::atoi(args[1].c_str()) : 5;
  const std::string only = args.size() > 2 ? args[2] : "";
  if (mib <= 0 || rounds <= 0 || (only != "" && only != "download" && only != "upload" && only != "multipart")) {
    std::fprintf(stderr, "usage: bench_transfer [size_mib] [rounds] [download|upload|multipart] | --serve [size_mib]\n");
    return 2;
  }
  return bench(std::filesystem::canonical("/proc/self/exe").string(), mib << 20, rounds, only);
}
