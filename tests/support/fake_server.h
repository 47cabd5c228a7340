#pragma once
// A small HTTP server on 127.0.0.1 (a port the system picks) for tests and benchmarks.
//
// It runs cpp-httplib in a thread of its own and gives tests three things:
//
//  1. Routes: `on(method, path_pattern, handler)` registers a handler; the pattern is a
//     std::regex matched against the whole decoded path. The newest matching registration wins,
//     so a model (fake_cloud) can register defaults and a test can override one route.
//     A request that matches no route gets 404 {"error":"not_found"}.
//     Range requests: a handler that leaves the status unset and sets the whole content gets
//     cpp-httplib's range handling (206 with the asked bytes and Content-Range); an answer with
//     any explicit status other than 206 (a handler's 200, 404, ..., or a fault) goes out whole,
//     ignoring the Range header.
//     `on_stream(...)` registers a handler that reads the request body itself through the
//     ContentReader (for large uploads: nothing is buffered or recorded of the body).
//
//  2. A record of every request: method, path, the raw target, the query pairs decoded in their
//     original order (repeated keys kept), the headers, the body (multipart parts parsed as well)
//     and the arrival time. Recorded before faults and handlers run.
//
//  3. Faults, per path pattern (a std::regex on the whole path), each for `times` requests
//     (kForever: always). The oldest fault that matches and has uses left is applied:
//       - fail_with:      answer status + body instead of the handler;
//       - drop:           close the connection without any answer (the client sees an empty reply);
//                         note that libcurl re-sends once by itself when a reused connection is
//                         dropped, so use times >= 2 when the count matters;
//       - stall:          send the headers (declaring `declared_length` bytes) and `bytes_before`
//                         bytes of body, then send nothing until release_stalls() or shutdown;
//       - delay:          wait before the handler runs (the handler's answer follows);
//       - hold:           wait before the handler runs until release_holds() (or shutdown): a
//                         test holds an answer back while it acts, then lets it go;
//       - hold_answer:    the handler runs (an upload is stored), then its answer waits until
//                         release_holds() (or shutdown); the release calls count it as a hold;
//       - stall_request:  nothing of the request's body is read, so its sender stops once the
//                         connection's buffers are full (a body larger than those, some tens of
//                         MiB on loopback, never goes out whole); recorded as it arrives, without
//                         its body; release_stalls() (or shutdown) closes the connection;
//       - slow_body:      the handler's answer body goes out in `chunk` bytes every `interval`;
//       - cut_body:       the handler's answer (its whole length declared) ends after `bytes` bytes
//                         of body and the connection closes (a range the answer covers counts).
//     A delay (or hold), a held answer, a slow body and a cut body combine with the handler; the
//     others replace it.
//
// Plus a concurrency counter per path prefix: the number of requests whose handling (fault waits
// and handler included, body sending excluded) overlaps, and the most seen at once.
//
// Everything is thread-safe; handlers run on the server's worker threads.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tidewell::test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct RecordedPart {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct RecordedRequest {
  std::string method;
  std::string path;        // decoded path, without the query
  std::string target;      // the request target as sent (path and raw query)
  std::string raw_query;   // text after '?', as sent ("" when none)
  Pairs query;             // decoded pairs in their original order ('+' decodes to a space)
  Pairs headers;           // as received; values of one name keep their order
  std::string body;        // the whole body (empty for streamed routes)
  std::size_t body_size = 0;
  std::vector<RecordedPart> parts;  // multipart/form-data parts, when the body is one
  std::chrono::steady_clock::time_point received;
  std::string fault;       // the faults applied ("", "status", "drop", "stall", "delay", "hold", "slow_body", ...)

  // First value of a header (names compared case-insensitively); "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  // Every value of a header, in arrival order.
  std::vector<std::string> header_values(const std::string& name) const;
  // First value of a query key (exact name); nullopt when absent.
  std::optional<std::string> query_value(const std::string& key) const;
};

class FakeServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  using StreamHandler =
      std::function<void(const httplib::Request&, httplib::Response&, const httplib::ContentReader&)>;

  static constexpr int kForever = -1;

  struct Options {
    std::size_t threads = 96;           // worker threads (each open connection holds one)
    std::size_t keep_alive_max = 100;   // requests per connection before the server closes it
    std::chrono::seconds keep_alive_timeout{5};
    // Off, no request is recorded (requests() stays empty): a benchmark's server then holds no
    // memory per request it served.
    bool record_requests = true;
  };

  FakeServer();
  explicit FakeServer(const Options& options);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() + path
  std::string url(const std::string& path) const;

  // ---- routes
  void on(const std::string& method, const std::string& path_pattern, Handler handler);
  void on_stream(const std::string& method, const std::string& path_pattern, StreamHandler handler);

  // ---- faults
  void fail_with(const std::string& path_pattern, int status, std::string body, int times = 1,
                 std::string content_type = "application/json");
  void drop(const std::string& path_pattern, int times = 1);
  void stall(const std::string& path_pattern, int times = 1, std::size_t bytes_before = 0,
             std::size_t declared_length = 1 << 20);
  void delay(const std::string& path_pattern, std::chrono::milliseconds wait, int times = kForever);
  void hold(const std::string& path_pattern, int times = 1);
  void hold_answer(const std::string& path_pattern, int times = 1);
  void stall_request(const std::string& path_pattern, int times = 1);
  void slow_body(const std::string& path_pattern, std::size_t chunk, std::chrono::milliseconds interval,
                 int times = kForever);
  void cut_body(const std::string& path_pattern, std::size_t bytes, int times = 1);
  // Lets every stalled answer and stalled request end (its connection is closed).
  void release_stalls();
  // Lets every held request go on to its handler; holds not used yet are dropped.
  void release_holds();
  // Lets one hold (or held answer) end, the `index`-th of those not let go yet (0: the oldest): the
  // request it holds (or the next one it takes) goes on. Returns false when there is none.
  bool release_hold(std::size_t index = 0);
  void clear_faults();

  // ---- record
  std::vector<RecordedRequest> requests() const;
  // Requests whose path matches the pattern (and method, when not empty), in arrival order.
  std::vector<RecordedRequest> requests(const std::string& path_pattern, const std::string& method = "") const;
  std::size_t count(const std::string& path_pattern, const std::string& method = "") const;
  void clear_requests();

  // ---- concurrency
  void track_concurrency(const std::string& path_prefix);
  int max_concurrency(const std::string& path_prefix) const;
  int in_flight(const std::string& path_prefix) const;
  void reset_concurrency();

  // Decodes a query string ("a=1&b=x%20y") into pairs in order; '+' is a space.
  static Pairs parse_query(const std::string& raw_query);
  static std::string percent_decode(const std::string& text, bool plus_is_space);

 private:
  struct Route;
  struct Fault;
  struct Counter {
    int now = 0;
    int max = 0;
  };

  void serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader);
  std::shared_ptr<Route> find_route(const std::string& method, const std::string& path) const;
  std::shared_ptr<Fault> take_fault(const std::string& path, int kind_mask);
  void add_fault(std::shared_ptr<Fault> fault);
  bool wait_stop_for(std::chrono::milliseconds wait);
  void drop_connection(const httplib::Request& req);
  void enter(const std::string& path);
  void leave(const std::string& path);

  Options options_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::uint64_t stall_generation_ = 0;
  std::vector<std::shared_ptr<Route>> routes_;
  std::vector<std::shared_ptr<Fault>> faults_;
  std::vector<RecordedRequest> record_;
  std::map<std::string, Counter> counters_;
};

}  // namespace tidewell::test
