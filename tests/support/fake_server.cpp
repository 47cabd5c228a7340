/*
 * Runs a real HTTP server on a loopback port whose handlers come from the tests and whose answers
 * can be delayed, replaced, held, slowed or cut. Library threads call serve() for each request: it
 * reads the body, picks a route, takes matching faults, records the request, and only then waits
 * or answers. Test threads arm and release faults meanwhile, so routes, faults, record, counters,
 * the stop flag and the stall generation share mutex_, and cv_ wakes the waiting handlers.
 * Stalled, slowed and cut bodies are sent by content providers that run after serve() has
 * returned, so they own or copy what they use.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace tidewell::test {

namespace {

// The sizes are compared first because strncasecmp alone would accept a name that merely starts
// with the other one.
bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// serve() answers this path before it records, looks for faults or finds a route, so the
// constructor's own request leaves no trace.
constexpr const char* kWarmUpPath = "/__fake_server_warm_up__";

// Each kind is a single bit, so take_fault() can look for several at once: kStatus | kDrop |
// kStall is 1 + 2 + 4 = 7.
enum FaultKind : int {
  kStatus = 1,
  kDrop = 2,
  kStall = 4,
  kDelay = 8,
  kSlowBody = 16,
  kCut = 32,
  kHold = 64,
  kHoldAnswer = 128,
  kStallRequest = 256,
};

const char* fault_name(int kind) {
  switch (kind) {
    case kStatus: return "status";
    case kDrop: return "drop";
    case kStall: return "stall";
    case kDelay: return "delay";
    case kSlowBody: return "slow_body";
    case kCut: return "cut_body";
    case kHold: return "hold";
    case kHoldAnswer: return "hold_answer";
    case kStallRequest: return "stall_request";
    default: return "";
  }
}

}  // namespace

// ---------------------------------------------------------------- RecordedRequest

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  // A missing header and one with an empty value look the same here; has_header() tells them
  // apart.
  return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::vector<std::string> RecordedRequest::header_values(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

// Keys compare with case, unlike header names, and the first match wins. A key sent without "="
// gives an empty string, an absent one nullopt.
std::optional<std::string> RecordedRequest::query_value(const std::string& key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- FakeServer

struct FakeServer::Route {
  std::string method;
  std::regex pattern;
  Handler handler;
  StreamHandler stream_handler;
};

// Shared between faults_ and the requests that took it, so a request can go on waiting on its
// fault after clear_faults() has emptied the list. Fields that change after arming are touched
// under mutex_.
struct FakeServer::Fault {
  int kind = 0;
  std::regex pattern;
  // Uses left: 0 means spent, and a negative count is not decremented, so it lasts until the fault
  // is cleared.
  int remaining = 1;
  int status = 500;
  std::string body;
  std::string content_type;
  std::size_t bytes_before = 0;
  std::size_t declared_length = 0;
  std::chrono::milliseconds wait{0};
  // For kSlowBody the size of one piece, for kCut the number of body bytes sent before the
  // connection ends.
  std::size_t chunk = 0;
  bool released = false;  // a hold: let go by release_holds()
};

FakeServer::FakeServer() : FakeServer(Options{}) {}

FakeServer::FakeServer(const Options& options) : options_(options) {
  // A peer that went away must not end the test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A held or delayed request keeps its pool thread, so this number also limits how many can wait
  // while others are still served.
  const std::size_t threads = options_.threads;
  server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  server_.set_keep_alive_max_count(options_.keep_alive_max);
  server_.set_keep_alive_timeout(options_.keep_alive_timeout.count());
  server_.set_tcp_nodelay(true);

  auto plain = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res, nullptr); };
  auto with_reader = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) { serve(req, res, &reader); };
  server_.Get(".*", plain);
  server_.Options(".*", plain);
  // With a reader the body is still unread when serve() starts, which stall_request() and streamed
  // routes depend on.
  server_.Post(".*", with_reader);
  server_.Put(".*", with_reader);
  server_.Patch(".*", with_reader);
  server_.Delete(".*", with_reader);

  // The library listens with a backlog of 5 (compiled into it, so its macro cannot change it):
  // a burst of connections beyond that waits a second for a SYN retry. Its listening socket is
  // noted as it is made and listened on again with a deep backlog, which on Linux resizes it.
  auto listening = std::make_shared<int>(-1);
  server_.set_socket_options([listening](int sock) {
    // The hook replaces the library's default options, so they have to be applied from here.
    httplib::default_socket_options(sock);
    *listening = sock;
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind 127.0.0.1");
  // The hook was needed for the bind only; later sockets get the plain defaults.
  server_.set_socket_options(httplib::default_socket_options);
  if (*listening < 0 || ::listen(*listening, SOMAXCONN) != 0) {
    throw std::runtime_error("fake server: cannot deepen the listen backlog");
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // One request before any test traffic: cpp-httplib sets up some state of its own on first use,
  // which ThreadSanitizer reports when the first requests arrive concurrently. Not recorded.
  httplib::Client warm_up("127.0.0.1", port_);
  warm_up.set_connection_timeout(std::chrono::seconds(5));
  warm_up.Get(kWarmUpPath);
}

// The order matters: handlers waiting on cv_ must see stopping_ and return first, because joining
// the listener also waits for the pool threads that run them.
FakeServer::~FakeServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeServer::url(const std::string& path) const { return base_url() + path; }

// The pattern has to match the whole decoded path, without the query: "/a" does not match "/a/b".
// A malformed pattern throws std::regex_error here, in the caller, before the lock is taken.
void FakeServer::on(const std::string& method, const std::string& path_pattern, Handler handler) {
  auto route = std::make_shared<Route>();
  route->method = method;
  route->pattern = std::regex(path_pattern);
  route->handler = std::move(handler);
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.push_back(std::move(route));
}

// The handler gets the reader itself. serve() has one for POST, PUT, PATCH and DELETE but not for
// GET or OPTIONS, so register streamed routes for those four methods only.
void FakeServer::on_stream(const std::string& method, const std::string& path_pattern, StreamHandler handler) {
  auto route = std::make_shared<Route>();
  route->method = method;
  route->pattern = std::regex(path_pattern);
  route->stream_handler = std::move(handler);
  std::lock_guard<std::mutex> lock(mutex_);
  routes_.push_back(std::move(route));
}

void FakeServer::add_fault(std::shared_ptr<Fault> fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

void FakeServer::fail_with(const std::string& path_pattern, int status, std::string body, int times,
                           std::string content_type) {
  auto f = std::make_shared<Fault>();
  f->kind = kStatus;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  f->status = status;
  f->body = std::move(body);
  f->content_type = std::move(content_type);
  add_fault(std::move(f));
}

void FakeServer::drop(const std::string& path_pattern, int times) {
  auto f = std::make_shared<Fault>();
  f->kind = kDrop;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  add_fault(std::move(f));
}

void FakeServer::stall(const std::string& path_pattern, int times, std::size_t bytes_before,
                       std::size_t declared_length) {
  auto f = std::make_shared<Fault>();
  f->kind = kStall;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  f->bytes_before = bytes_before;
  // At least one byte more is declared than is sent, so the client keeps waiting: bytes_before 10
  // with declared_length 0 declares 11.
  f->declared_length = std::max(declared_length, bytes_before + 1);
  add_fault(std::move(f));
}

void FakeServer::delay(const std::string& path_pattern, std::chrono::milliseconds wait, int times) {
  auto f = std::make_shared<Fault>();
  f->kind = kDelay;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  f->wait = wait;
  add_fault(std::move(f));
}

void FakeServer::hold(const std::string& path_pattern, int times) {
  auto f = std::make_shared<Fault>();
  f->kind = kHold;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  add_fault(std::move(f));
}

void FakeServer::hold_answer(const std::string& path_pattern, int times) {
  auto f = std::make_shared<Fault>();
  f->kind = kHoldAnswer;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  add_fault(std::move(f));
}

void FakeServer::stall_request(const std::string& path_pattern, int times) {
  auto f = std::make_shared<Fault>();
  f->kind = kStallRequest;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  add_fault(std::move(f));
}

void FakeServer::slow_body(const std::string& path_pattern, std::size_t chunk, std::chrono::milliseconds interval,
                           int times) {
  auto f = std::make_shared<Fault>();
  f->kind = kSlowBody;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  // A piece of 0 bytes would never move the body forward.
  f->chunk = std::max<std::size_t>(chunk, 1);
  f->wait = interval;
  add_fault(std::move(f));
}

void FakeServer::cut_body(const std::string& path_pattern, std::size_t bytes, int times) {
  auto f = std::make_shared<Fault>();
  f->kind = kCut;
  f->pattern = std::regex(path_pattern);
  f->remaining = times;
  f->chunk = bytes;
  add_fault(std::move(f));
}

// Stalled requests compare this number with the one they started with, so the step frees those
// already recorded. Stalls still armed stay armed, and a later request waits for the next release.
void FakeServer::release_stalls() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stall_generation_;
  }
  cv_.notify_all();
}

void FakeServer::release_holds() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : faults_) {
      if (f->kind != kHold && f->kind != kHoldAnswer) continue;
      f->released = true;
      // Clearing the count as well disarms the hold, so later requests do not take it.
      f->remaining = 0;
    }
  }
  cv_.notify_all();
}

// Releases one armed hold, not one request: requests waiting on the same fault go on together. The
// index counts unreleased holds in the order they were armed, so with three of them
// release_hold(1) frees the second, and a further release_hold(1) the third. Returns false when
// the index is past the end.
bool FakeServer::release_hold(std::size_t index) {
  bool released = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : faults_) {
      if ((f->kind != kHold && f->kind != kHoldAnswer) || f->released) continue;
      if (index-- > 0) continue;
      // The remaining count is left as it is: a later match still takes this fault and has it in
      // its record, but passes without waiting.
      f->released = true;
      released = true;
      break;
    }
  }
  cv_.notify_all();
  return released;
}

void FakeServer::clear_faults() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // This must come before the list is emptied, since afterwards the faults of waiting requests
    // can no longer be reached from here.
    for (auto& f : faults_) f->released = true;  // a held request goes on
    faults_.clear();
    ++stall_generation_;
  }
  cv_.notify_all();
}

std::vector<RecordedRequest> FakeServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return record_;
}

// An empty method matches any method. The pattern is compiled before locking, so a bad one throws
// without holding up the handlers.
std::vector<RecordedRequest> FakeServer::requests(const std::string& path_pattern, const std::string& method) const {
  const std::regex pattern(path_pattern);
  std::vector<RecordedRequest> out;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& r : record_) {
    if ((method.empty() || r.method == method) && std::regex_match(r.path, pattern)) out.push_back(r);
  }
  return out;
}

std::size_t FakeServer::count(const std::string& path_pattern, const std::string& method) const {
  const std::regex pattern(path_pattern);
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<std::size_t>(std::count_if(record_.begin(), record_.end(), [&](const RecordedRequest& r) {
    return (method.empty() || r.method == method) && std::regex_match(r.path, pattern);
  }));
}

void FakeServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.clear();
}

void FakeServer::track_concurrency(const std::string& path_prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A prefix that is already tracked keeps its counter. Register it before its requests start,
  // because leave() decrements whatever is tracked when a request ends.
  counters_.emplace(path_prefix, Counter{});
}

int FakeServer::max_concurrency(const std::string& path_prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counters_.find(path_prefix);
  return it == counters_.end() ? 0 : it->second.max;
}

int FakeServer::in_flight(const std::string& path_prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = counters_.find(path_prefix);
  return it == counters_.end() ? 0 : it->second.now;
}

void FakeServer::reset_concurrency() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The peak restarts from the requests still running, not from 0: with 2 in flight and a peak of
  // 5 it becomes 2.
  for (auto& [prefix, c] : counters_) c.max = c.now;
}

// Prefixes are compared as plain text, not as patterns, and one path can count under several of
// them: "/upload_x" counts for "/up" and for "/upload". serve() pairs this call with leave().
void FakeServer::enter(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [prefix, c] : counters_) {
    if (path.compare(0, prefix.size(), prefix) == 0) {
      ++c.now;
      c.max = std::max(c.max, c.now);
    }
  }
}

void FakeServer::leave(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [prefix, c] : counters_) {
    if (path.compare(0, prefix.size(), prefix) == 0) --c.now;
  }
}

std::string FakeServer::percent_decode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Two characters must follow the percent sign. "%41" gives 4 * 16 + 1 = 65, "A"; a cut-off
    // "%4" or a bad "%4G" is kept as written.
    if (c == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        // Skipping the plus rule below keeps a decoded "%2B" a plus sign.
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits before decoding, so an encoded "&" or "=" stays inside its value. Order and duplicates
// are kept and empty items dropped: "a=1&&b" gives ("a", "1") and ("b", "").
Pairs FakeServer::parse_query(const std::string& raw_query) {
  Pairs out;
  std::size_t start = 0;
  while (start <= raw_query.size() && !raw_query.empty()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string::npos) end = raw_query.size();
    const std::string item = raw_query.substr(start, end - start);
    if (!item.empty()) {
      // Only the first "=" separates, so "t=x=y" has the value "x=y".
      const std::size_t eq = item.find('=');
      if (eq == std::string::npos) {
        out.emplace_back(percent_decode(item, true), "");
      } else {
        out.emplace_back(percent_decode(item.substr(0, eq), true), percent_decode(item.substr(eq + 1), true));
      }
    }
    start = end + 1;
  }
  return out;
}

std::shared_ptr<FakeServer::Route> FakeServer::find_route(const std::string& method, const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Searched from the newest, so a route registered later overrides an earlier one for the same
  // path.
  for (auto it = routes_.rbegin(); it != routes_.rend(); ++it) {
    if ((*it)->method == method && std::regex_match(path, (*it)->pattern)) return *it;
  }
  return nullptr;
}

// Unlike routes, faults are searched oldest first, so they apply in the order they were armed. One
// use is taken under the lock, so two simultaneous requests cannot share the last one.
std::shared_ptr<FakeServer::Fault> FakeServer::take_fault(const std::string& path, int kind_mask) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& f : faults_) {
    if ((f->kind & kind_mask) == 0 || f->remaining == 0) continue;
    if (!std::regex_match(path, f->pattern)) continue;
    if (f->remaining > 0) --f->remaining;
    return f;
  }
  return nullptr;
}

// Returns true as soon as the server is stopping, false once the full time has passed.
bool FakeServer::wait_stop_for(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  return cv_.wait_for(lock, wait, [this] { return stopping_; });
}

void FakeServer::drop_connection(const httplib::Request& req) {
  // The handler has no handle on its socket: find the accepted socket by its two ports and shut it
  // down, so the client sees the connection end before any answer.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, and the descriptor of this directory listing
    // itself.
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_len = sizeof(local);
    socklen_t peer_len = sizeof(peer);
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    // The local port picks the server's side; a client socket in this same process has the two
    // ports the other way round. The listening socket passes this test but has no peer, so
    // getpeername rules it out.
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != port_) continue;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (ntohs(peer.sin_port) != req.remote_port) continue;
    linger lg{1, 0};  // reset rather than a graceful close
    ::setsockopt(static_cast<int>(fd), SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
    ::shutdown(static_cast<int>(fd), SHUT_RDWR);
  }
  ::closedir(dir);
}

void FakeServer::serve(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
  if (req.path == kWarmUpPath) {
    res.status = 204;
    return;
  }
  RecordedRequest rec;
  rec.method = req.method;
  rec.path = req.path;
  rec.target = req.target;
  const auto q = req.target.find('?');
  if (q != std::string::npos) rec.raw_query = req.target.substr(q + 1);
  rec.query = parse_query(rec.raw_query);
  for (const auto& [k, v] : req.headers) rec.headers.emplace_back(k, v);
  rec.received = std::chrono::steady_clock::now();

  const auto route = find_route(req.method, req.path);

  // The reader is tested first, so a GET does not use up a fault meant for a request with a body.
  if (reader != nullptr && take_fault(req.path, kStallRequest)) {
    // Its body stays unread until the release; then the connection goes.
    rec.fault = fault_name(kStallRequest);
    std::unique_lock<std::mutex> lock(mutex_);
    // Read under the same lock that publishes the record, so a test that sees the request and then
    // calls release_stalls() is certain to free it.
    const std::uint64_t generation = stall_generation_;
    if (options_.record_requests) record_.push_back(rec);
    cv_.wait(lock, [&] { return stopping_ || stall_generation_ != generation; });
    lock.unlock();
    drop_connection(req);
    res.status = 503;
    return;
  }

  // The body: streamed routes read it themselves; the others get it whole (multipart parsed).
  httplib::Request full = req;
  if (reader != nullptr && !(route && route->stream_handler)) {
    if (req.is_multipart_form_data()) {
      std::vector<httplib::MultipartFormData> items;
      (*reader)(
          [&](const httplib::MultipartFormData& file) {
            items.push_back(file);
            return true;
          },
          [&](const char* data, std::size_t len) {
            // The library announces a part through the first callback before it delivers its
            // content, so back() is the part being filled.
            items.back().content.append(data, len);
            return true;
          });
      for (const auto& item : items) {
        full.files.emplace(item.name, item);
        rec.parts.push_back(RecordedPart{item.name, item.filename, item.content_type, item.content});
        // Counts part contents only, without boundaries and part headers; rec.body stays empty for
        // multipart requests.
        rec.body_size += item.content.size();
      }
    } else {
      (*reader)([&](const char* data, std::size_t len) {
        full.body.append(data, len);
        return true;
      });
      rec.body = full.body;
      rec.body_size = full.body.size();
    }
  } else if (reader == nullptr) {
    rec.body = req.body;
    rec.body_size = req.body.size();
  }

  // Taken after the body was read, so even a dropped request has been uploaded in full. One fault
  // of each group can apply, for example a delay followed by a status. When the answer is
  // replaced, slow, cut and held-answer faults are not taken and stay armed for a later request.
  auto replacing = take_fault(req.path, kStatus | kDrop | kStall);
  auto delay = take_fault(req.path, kDelay | kHold);
  auto slow = replacing ? nullptr : take_fault(req.path, kSlowBody);
  auto cut = replacing ? nullptr : take_fault(req.path, kCut);
  auto held_answer = replacing ? nullptr : take_fault(req.path, kHoldAnswer);
  std::string applied;
  for (const auto& f : {replacing, delay, slow, cut, held_answer}) {
    if (f) applied += (applied.empty() ? "" : ",") + std::string(fault_name(f->kind));
  }
  rec.fault = applied;
  // A stall belongs to the release generation it was recorded in: once a test sees the request,
  // release_stalls() lets it go.
  std::uint64_t stall_generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stall_generation = stall_generation_;
    if (options_.record_requests) record_.push_back(rec);
  }

  // Only a 206 answer (or one whose status the server picks) is cut to the asked range; any other
  // status goes out whole. The request is the server's own non-const object, handed over as const.
  struct RangeGuard {
    const httplib::Request& req;
    const httplib::Response& res;
    ~RangeGuard() {
      // This runs on return, after the handler, which can therefore still read the ranges; -1 is
      // the library's mark for a status not yet set.
      if (res.status != -1 && res.status != 206 && !req.ranges.empty()) {
        const_cast<httplib::Request&>(req).ranges.clear();
      }
    }
  } range_guard{req, res};

  // Counting starts after the body was read and covers delays and holds. It ends when serve()
  // returns, so a body sent by a content provider is no longer in flight.
  enter(req.path);
  struct Leave {
    FakeServer* self;
    const std::string& path;
    ~Leave() { self->leave(path); }
  } leave_guard{this, req.path};

  if (delay && delay->kind == kDelay && wait_stop_for(delay->wait)) {
    res.status = 503;
    return;
  }
  if (delay && delay->kind == kHold) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || delay->released; });
    if (stopping_) {
      res.status = 503;
      return;
    }
  }

  if (replacing) {
    switch (replacing->kind) {
      case kStatus:
        res.status = replacing->status;
        res.set_content(replacing->body, replacing->content_type);
        return;
      case kDrop:
        drop_connection(req);
        res.status = 500;
        return;
      case kStall: {
        const std::size_t before = replacing->bytes_before;
        // Copied because the provider runs after serve() has returned.
        const std::uint64_t generation = stall_generation;
        res.status = 200;
        res.set_content_provider(
            replacing->declared_length, "application/octet-stream",
            [this, before, generation](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // With 10 bytes before the stall, the call at offset 0 writes ten and the next one,
              // at offset 10, starts waiting.
              if (offset < before) {
                const std::string bytes(before - offset, 'x');
                return sink.write(bytes.data(), bytes.size());
              }
              std::unique_lock<std::mutex> lock(mutex_);
              cv_.wait_for(lock, std::chrono::milliseconds(50),
                           [&] { return stopping_ || stall_generation_ != generation; });
              // True without writing makes the library ask again at the same offset, so it regains
              // control about every 50 ms; false ends the connection with the body short of its
              // declared length.
              return !(stopping_ || stall_generation_ != generation);
            });
        return;
      }
      default:
        break;
    }
  }

  // Checked after the faults, so a fault also works on a path that has no route.
  if (!route) {
    res.status = 404;
    res.set_content(R"({"error":"not_found"})", "application/json");
    return;
  }
  if (route->stream_handler) {
    route->stream_handler(req, res, *reader);
  } else {
    route->handler(full, res);
  }
  // The handler has already run, so its effects are in place while the client still waits; a kHold
  // fault waits before the handler.
  if (held_answer) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return stopping_ || held_answer->released; });
  }

  // Only a body stored in the response can be slowed or cut; an empty one, or one the handler gave
  // as a content provider, goes out unchanged.
  if ((slow || cut) && !res.body.empty()) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string content_type = res.get_header_value("Content-Type");
    if (content_type.empty()) content_type = "application/octet-stream";
    // set_content_provider adds this header itself, so keeping the old one would send it twice.
    res.headers.erase("Content-Type");
    const std::size_t chunk = slow ? slow->chunk : body->size();
    const auto interval = slow ? slow->wait : std::chrono::milliseconds(0);
    // Without a cut the limit is one past the body and is never reached. The declared length stays
    // that of the whole body, so the client can tell that a cut answer is short.
    const std::size_t cut_after = cut ? cut->chunk : body->size() + 1;
    // Counted apart from offset, which starts beyond 0 for a ranged answer; the cut is measured in
    // bytes sent.
    auto sent = std::make_shared<std::size_t>(0);
    res.set_content_provider(
        body->size(), content_type,
        [this, body, chunk, interval, cut_after, sent](std::size_t offset, std::size_t length,
                                                       httplib::DataSink& sink) {
          if (*sent >= cut_after) return false;  // closes the connection mid-body
          // Body 10, chunk 4, cut 6: the first call sends 4, the second min(4, 6, 6) = 4 reduced
          // to 6 - 4 = 2, and then the connection closes.
          std::size_t n = std::min({chunk, length, body->size() - offset});
          n = std::min(n, cut_after - *sent);
          if (!sink.write(body->data() + offset, n)) return false;
          *sent += n;
          if (*sent >= cut_after) return false;
          return interval.count() == 0 || !wait_stop_for(interval);
        });
  }
}

}  // namespace tidewell::test
