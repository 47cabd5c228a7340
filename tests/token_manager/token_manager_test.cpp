/*
 * Drives a token manager against a fake HTTP server and, in the fixture tests, a clock moved by
 * hand. A test stores a triple with check_and_set; the manager's background task polls the clock,
 * posts the refresh token once expiry is near, stores the answer and tells the listener, which
 * reads the triple back. Since each poll reads the fake clock once, its read counter shows whether
 * a task is alive and how far apart its attempts are. The lifetime tests use the real clock and
 * release managers while a task is idle or in the middle of a request.
 */
#include "token_manager/token_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "network/network/api_adaptor.h"
#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tidewell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using test::FakeServer;
using test::LogCapture;
using test::wait_until;
using Info = TokenManager::TokenInfo;

constexpr const char* kRefreshPath = "/api/v1/user/refresh_auth_token";

// Real time, for the code under test that is not given the fake clock.
uint64_t now_seconds() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool same(const Info& a, const Info& b) {
  return a.auth_token == b.auth_token && a.refresh_token == b.refresh_token && a.expires_at == b.expires_at;
}

// The service's refresh endpoint, answering from a script and then with a fallback answer.
class RefreshService {
 public:
  struct Answer {
    int status;
    std::string body;
  };

  RefreshService() {
    // Runs on the server's side while the test thread goes on, so the script, the fallback and the
    // marks are touched only under the mutex.
    server.on("POST", kRefreshPath, [this](const httplib::Request&, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // A scripted answer is used up by one request, in the order queued; once the script is
        // empty the fallback repeats without end.
        if (!script_.empty()) {
          answer = script_.front();
          script_.pop_front();
        } else {
          answer = fallback_;
        }
        // Taken under the same lock that picks the answer, so marks and answers keep the same
        // order. The mark function must not call then(), always() or marks(), which would lock
        // this mutex a second time.
        if (mark_) marks_.push_back(mark_());
      }
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    });
  }

  void then(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(answer));
  }
  // Replaces the fallback but leaves queued answers in place, so those still go out first.
  void always(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(answer);
  }
  std::size_t refreshes() const { return server.count(kRefreshPath, "POST"); }
  // `mark` is called at each refresh request; marks() gives its values in arrival order.
  void mark_with(std::function<uint64_t()> mark) {
    std::lock_guard<std::mutex> lock(mutex_);
    mark_ = std::move(mark);
  }
  std::vector<uint64_t> marks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return marks_;
  }

  FakeServer server;

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> script_;
  std::function<uint64_t()> mark_;
  std::vector<uint64_t> marks_;
  // An hour of validity lies well beyond the 500 s refresh margin, so by default one refresh
  // settles the matter and the counts stay at 1.
  Answer fallback_{200, R"({"auth_token":"fresh-auth","refresh_token":"fresh-refresh","expires_in":3600})"};
};

// A listener that records what it hears and reads the triple back, as the binding does.
class Listener {
 public:
  // The callback keeps references to both the listener and the manager, so it must be
  // unregistered, or the manager released, before the listener goes.
  void attach(TokenManager& manager) {
    manager.register_notify_callback([this, &manager](TokenManager::NotifyType type) {
      const Info info = manager.get_token_info();  // must not deadlock: called outside the token lock
      // Locked only after the manager has answered, so this lock is never held during a call into
      // the manager.
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.emplace_back(type, info);
    });
  }
  // Returns a copy, so a test can inspect it while the refresh task adds further entries.
  std::vector<std::pair<TokenManager::NotifyType, Info>> heard() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  std::size_t count() const { return heard().size(); }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<TokenManager::NotifyType, Info>> heard_;
};

constexpr auto kPoll = 10ms;
// In seconds since the epoch, like the expiry times, so tests can write expiries as offsets such
// as kStart + 502.
constexpr uint64_t kStart = 1700000000;

// A clock the test moves by hand. The refresh task reads it once per poll, so its reads count polls.
struct FakeClock {
  // Atomic because the test thread moves the time while the refresh task reads it.
  std::atomic<uint64_t> now{kStart};
  std::atomic<uint64_t> reads{0};
};

TokenManager::Timing fake_timing(const std::shared_ptr<FakeClock>& clock, std::chrono::milliseconds poll = kPoll) {
  // The function holds its own share of the clock, so the clock stays valid for as long as a
  // manager or its task keeps the function.
  return {[clock] {
            ++clock->reads;
            return clock->now.load();
          },
          poll};
}

class TokenManagerTest : public ::testing::Test {
 protected:
  TokenManagerTest() : manager(std::make_shared<TokenManager>(service.server.base_url(), "")) {
    // Set before any triple is stored, since storing one starts the task, which would otherwise
    // poll by the default timing.
    manager->set_timing(fake_timing(clock));
    listener.attach(*manager);
  }
  // Returns once the refresh task has polled `count` more times.
  bool polls_pass(uint64_t count) const {
    // Counted from this moment, so polls that happened earlier do not satisfy the wait. The result
    // is false after 15 s, which is why callers assert it.
    const uint64_t start = clock->reads.load();
    return wait_until([&] { return clock->reads.load() >= start + count; }, 15s);
  }
  // An ended refresh task never polls again: give it a few poll periods to show it.
  static void let_polls_go_by() { std::this_thread::sleep_for(20 * kPoll); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  ~TokenManagerTest() override {
    // Silences the listener first, then releases the manager while the service and the listener
    // still exist, so a task that is winding down finds both of them alive.
    manager->register_notify_callback(nullptr);
    manager.reset();
  }

  RefreshService service;
  Listener listener;
  // Declared last because the constructor needs the service's address to build it.
  std::shared_ptr<TokenManager> manager;
};

TEST(TokenFormats, MaskedLogFormAndTimes) {
  // The masked form keeps the first and last character around two stars, so the length is not
  // revealed: "abc" gives a**c, "rt" gives r**t and a single "x" serves as both ends.
  EXPECT_EQ(to_log_string(Info{"abc", "", 0}), "[A:a**c R:empty E:empty]");
  EXPECT_EQ(to_log_string(Info{"x", "rt", 0}), "[A:x**x R:r**t E:empty]");
  EXPECT_EQ(to_log_string(Info{"", "", 1700000000}), "[A:empty R:empty E:1700000000 2023-11-14T22:13:20Z]");
  EXPECT_EQ(time_epoch_to_string(0), "0 1970-01-01T00:00:00Z");
  EXPECT_EQ(time_epoch_to_string(253402300799ULL), "253402300799 9999-12-31T23:59:59Z");
  // Beyond the year 9999 the text says so instead of throwing.
  for (uint64_t t : std::vector<uint64_t>{253402300800ULL, std::numeric_limits<uint64_t>::max()}) {
    std::string text;
    EXPECT_NO_THROW(text = time_epoch_to_string(t));
    // Only the number and the blank after it are fixed; the wording that follows is left open.
    EXPECT_EQ(text.rfind(std::to_string(t) + " ", 0), 0u) << text;
  }
}

TEST(TokenFormats, ReadingTheTripleFromJson) {
  // Taken before the conversions, so a relative expiry of 3600 must land between now + 3600 and
  // now + 3602. The two seconds allow for a slow run.
  const uint64_t now = now_seconds();
  struct Case {
    json value;
    std::string auth;
    uint64_t low;
    uint64_t high;
  };
  // A relative "expires_in" wins over "expires_at", and a missing or wrongly typed field reads as
  // empty or 0. The negative cases differ: -5 in "expires_in" means zero seconds from now, hence
  // the present time, while -5 in "expires_at" gives plain 0.
  const std::vector<Case> cases = {
      {json{{"auth_token", "a"}, {"refresh_token", "r"}, {"expires_at", 1700000000}}, "a", 1700000000, 1700000000},
      {json{{"auth_token", "a"}, {"expires_in", 3600}, {"expires_at", 5}}, "a", now + 3600, now + 3602},
      {json{{"auth_token", "a"}}, "a", 0, 0},
      {json{{"expires_in", -5}}, "", now, now + 2},           // a negative expiry counts as 0
      {json{{"expires_at", -5}}, "", 0, 0},
      {json{{"expires_in", -1.5}}, "", now, now + 2},
      {json{{"expires_in", std::numeric_limits<uint64_t>::max()}}, "", std::numeric_limits<uint64_t>::max(),
       std::numeric_limits<uint64_t>::max()},  // saturates instead of wrapping into the past
      {json{{"auth_token", 5}, {"expires_at", "x"}}, "", 0, 0},
      {json::array(), "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    const Info info = from_json(c.value);
    EXPECT_EQ(info.auth_token, c.auth);
    EXPECT_GE(info.expires_at, c.low);
    EXPECT_LE(info.expires_at, c.high);
  }
  EXPECT_TRUE(check_invalid_refresh_token_err(json{{"error", "invalid_refresh_token"}}));
  // The error code must match exactly, so a trailing blank is enough to miss, and a bare string is
  // not accepted in place of an object.
  EXPECT_FALSE(check_invalid_refresh_token_err(json{{"error", "invalid_refresh_token "}}));
  EXPECT_FALSE(check_invalid_refresh_token_err(json("invalid_refresh_token")));
}

TEST_F(TokenManagerTest, StoresNotifiesOnceAndRefreshesNearExpiry) {
  LogCapture log;
  service.always({200, R"({"auth_token":"NEWAUTHSECRET","refresh_token":"NEWREFRESHSECRET","expires_in":3600,"expires_at":5})"});
  // With the refresh due 500 s before expiry, this one falls due at kStart + 2.
  const Info first{"AUTHSECRET1", "REFRESHSECRET1", kStart + 502};
  manager->check_and_set(first);
  // Checked without waiting: check_and_set notifies before it returns.
  ASSERT_EQ(listener.count(), 1u);
  EXPECT_EQ(listener.heard()[0].first, TokenManager::token_updated);
  EXPECT_TRUE(same(listener.heard()[0].second, first));
  EXPECT_TRUE(same(manager->get_token_info(), first));
  EXPECT_EQ(manager->get_auth_token(), "AUTHSECRET1");

  // Due 500 s before expiry: two seconds from now, not yet.
  ASSERT_TRUE(polls_pass(3));
  EXPECT_EQ(service.refreshes(), 0u);
  // Leaves exactly 500 s to expiry, so the boundary itself already counts as due.
  clock->now += 2;
  ASSERT_TRUE(wait_until([&] { return listener.count() == 2; }, 15s));
  const auto sent = service.server.requests(kRefreshPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"REFRESHSECRET1"})");
  const auto [type, info] = listener.heard()[1];
  EXPECT_EQ(type, TokenManager::token_updated);
  EXPECT_EQ(info.auth_token, "NEWAUTHSECRET");
  EXPECT_EQ(info.refresh_token, "NEWREFRESHSECRET");
  // Reckoned from the manager's clock, which the test moved to kStart + 2, not from real time.
  EXPECT_EQ(info.expires_at, kStart + 2 + 3600);  // "expires_in" wins over "expires_at"
  EXPECT_TRUE(same(manager->get_token_info(), info));

  // The new expiry is an hour away: no further refresh.
  ASSERT_TRUE(polls_pass(5));
  EXPECT_EQ(service.refreshes(), 1u);

  const std::string all = log.dump();
  // Covers the stored and the received tokens alike. The log may show only their masked form, N**T
  // for both new ones, as the two checks after the loop expect.
  for (const char* secret : {"AUTHSECRET1", "REFRESHSECRET1", "NEWAUTHSECRET", "NEWREFRESHSECRET"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  EXPECT_TRUE(log.contains("after in start_refresh_token_task,I see: [A:N**T R:N**T E:", "INFO")) << all;
  EXPECT_TRUE(log.contains(R"("auth_token":"N**T")")) << all;
}

TEST_F(TokenManagerTest, TripleWithoutUsefulExpiryIsStoredSilentlyAndRefreshedAtOnce) {
  // No expiry at all, and one 100 s away that is already inside the 500 s margin: both make the
  // triple due at the first poll.
  for (uint64_t expires_at : {uint64_t{0}, kStart + 100}) {
    SCOPED_TRACE(expires_at);
    // Makes the refresh count start at zero in each pass, so exactly 1 can be expected both times.
    service.server.clear_requests();
    const std::size_t before = listener.count();
    manager->check_and_set(Info{"auth", "refresh", expires_at});
    EXPECT_EQ(listener.count(), before);
    EXPECT_EQ(manager->get_auth_token(), "auth");
    // The single notification comes from the refresh, not from storing the triple, so it carries
    // the fresh token.
    ASSERT_TRUE(wait_until([&] { return listener.count() == before + 1; }, 15s));
    EXPECT_EQ(listener.heard().back().second.auth_token, "fresh-auth");
    EXPECT_EQ(service.refreshes(), 1u);
  }
}

TEST_F(TokenManagerTest, AnswerExpiringSoonIsRefreshedAgain) {
  // Valid for 100 s, less than the margin, so the next poll finds it due again. Being scripted it
  // is served once, and the second request gets the fallback's hour.
  service.then({200, R"({"auth_token":"short","refresh_token":"r2","expires_in":100})"});
  manager->check_and_set(Info{"auth", "r1", 0});
  ASSERT_TRUE(wait_until([&] { return service.refreshes() == 2; }, 15s));
  const auto sent = service.server.requests(kRefreshPath);
  // The second request must carry the token from the first answer, which shows that "r2" replaced
  // "r1" in between.
  EXPECT_EQ(sent[1].body, R"({"refresh_token":"r2"})");
  // Needs its own wait, because the server counts a request before the manager has stored its
  // answer.
  ASSERT_TRUE(wait_until([&] { return manager->get_auth_token() == "fresh-auth"; }, 15s));
}

TEST_F(TokenManagerTest, FailedRefreshEndsTheTask) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    TokenManager::NotifyType heard;
    bool cleared;
  };
  // Only the error code for an invalid refresh token wipes the triple, and listeners hear of that
  // as an update. The other failures keep the tokens and report refresh_failed, whether the body
  // is JSON or not.
  const std::vector<Case> cases = {
      {"invalid refresh token", 401, R"({"error":"invalid_refresh_token"})", TokenManager::token_updated, true},
      {"other server error", 400, R"({"error":"bad_request"})", TokenManager::refresh_failed, false},
      {"server error without json", 403, "<html/>", TokenManager::refresh_failed, false},
      {"network error", 503, R"({"error":"busy"})", TokenManager::refresh_failed, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.server.clear_requests();
    // Set as the fallback, so a task that wrongly tried again would get the same answer and show
    // up in the request count.
    service.always({c.status, c.body});
    // Expiry 0 makes the triple due at once and keeps the storing silent, so the one notification
    // awaited below is the failure's.
    const Info stored{"auth", "refresh", 0};
    manager->check_and_set(stored);
    const std::size_t before = listener.count();
    ASSERT_TRUE(wait_until([&] { return listener.count() == before + 1; }, 15s));
    const auto [type, info] = listener.heard().back();
    EXPECT_EQ(type, c.heard);
    EXPECT_TRUE(same(manager->get_token_info(), c.cleared ? Info{} : stored));
    EXPECT_TRUE(same(info, manager->get_token_info()));
    // The task has ended: no further attempt although the token is still due.
    const uint64_t reads = clock->reads.load();
    // A living task would read the clock about 20 times in this pause, so an unchanged counter
    // shows that it has ended.
    let_polls_go_by();
    EXPECT_EQ(clock->reads.load(), reads);
    EXPECT_EQ(service.refreshes(), 1u);
    EXPECT_EQ(listener.count(), before + 1);
  }
  // A later check_and_set starts a new task.
  service.always({200, R"({"auth_token":"back","refresh_token":"r","expires_in":3600})"});
  // The failure has not disabled the manager: storing a triple again is enough to get a working
  // task.
  manager->check_and_set(Info{"auth", "refresh", 0});
  ASSERT_TRUE(wait_until([&] { return manager->get_auth_token() == "back"; }, 15s));
}

TEST_F(TokenManagerTest, FailedRefreshLogsNoTokenInClear) {
  LogCapture log;
  // The first answer is an error that repeats a token in its body. The second has status 200 but
  // breaks off inside a string, so it cannot be parsed. Both must be reported as failures without
  // their raw text reaching the log.
  for (const RefreshService::Answer& answer :
       {RefreshService::Answer{400, R"({"error":"bad","refresh_token":"ECHOEDSECRET"})"},
        RefreshService::Answer{200, R"({"auth_token":"PARTIALSECRET)"}}) {
    SCOPED_TRACE(answer.body);
    service.always(answer);
    const std::size_t before = listener.count();
    manager->check_and_set(Info{"auth", "refresh", 0});
    ASSERT_TRUE(wait_until([&] { return listener.count() == before + 1; }, 15s));
    EXPECT_EQ(listener.heard().back().first, TokenManager::refresh_failed);
  }
  EXPECT_TRUE(log.contains("start_refresh_token_task:: ", "INFO")) << log.dump();
  EXPECT_EQ(log.dump().find("ECHOEDSECRET"), std::string::npos) << log.dump();
  EXPECT_EQ(log.dump().find("PARTIALSECRET"), std::string::npos) << log.dump();
}

TEST_F(TokenManagerTest, EmptyAuthTokenClearsAndStopsTheTask) {
  // A token that is still good: the task polls but has nothing to refresh before it is stopped.
  manager->check_and_set(Info{"auth", "refresh", kStart + 3600});
  // Shows that the task was running; without this the stillness checked later would prove nothing.
  ASSERT_TRUE(polls_pass(1));
  const std::size_t before = listener.count();
  // An empty auth token clears everything, so neither "refresh" nor 12345 may survive in the
  // stored triple.
  manager->check_and_set(Info{"", "refresh", 12345});
  ASSERT_EQ(listener.count(), before + 1);
  EXPECT_EQ(listener.heard().back().first, TokenManager::token_updated);
  EXPECT_TRUE(same(manager->get_token_info(), Info{}));
  // Sampled after the call has returned, so from here on not a single further poll is allowed.
  const uint64_t reads = clock->reads.load();
  let_polls_go_by();
  EXPECT_EQ(clock->reads.load(), reads) << "the task still polls";
  EXPECT_EQ(service.refreshes(), 0u);
}

TEST_F(TokenManagerTest, TwoCheckAndSetCallsLeaveOneTask) {
  manager->check_and_set(Info{"a1", "r1", 0});
  // Replaces the triple and the task of the first call before that one has sent anything, so "r1"
  // must never reach the server.
  manager->check_and_set(Info{"a2", "r2", 0});
  ASSERT_TRUE(wait_until([&] { return service.refreshes() == 1; }, 15s));
  // Gives a leftover second task five polls in which to send a request of its own.
  ASSERT_TRUE(polls_pass(5));
  const auto sent = service.server.requests(kRefreshPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"r2"})");
}

TEST_F(TokenManagerTest, AnswerWithoutAuthTokenFailsAndBacksOffUpToTheCap) {
  LogCapture log;
  // The nine attempts awaited below span 1+2+4+8+16+32+64+64 = 191 polls, roughly 0.4 s at 2 ms
  // each instead of about 2 s at the usual 10 ms.
  manager->set_timing(fake_timing(clock, 2ms));
  // Stamps each request with the number of polls so far, so the difference between two marks is
  // the wait in polls, however fast the machine is.
  service.mark_with([this] { return clock->reads.load(); });
  // A success status without the auth token is treated differently from a refused refresh: the
  // task stays alive and tries again, the old triple is kept and the listener hears nothing.
  service.always({200, R"({"refresh_token":"r","expires_in":3600})"});
  manager->check_and_set(Info{"keep", "refresh", 0});
  ASSERT_TRUE(wait_until([&] { return service.marks().size() >= 9; }, 30s));
  manager->cancel_refresh_token_task();
  // Polls between attempts: 1, 2, 4, ... while the failure lasts, never more than 64.
  const auto marks = service.marks();
  std::vector<uint64_t> gaps;
  // Nine marks give eight gaps. The first failure is retried at the very next poll, then the wait
  // doubles until it stays at 64.
  for (std::size_t i = 1; i < 9; ++i) gaps.push_back(marks[i] - marks[i - 1]);
  EXPECT_EQ(gaps, (std::vector<uint64_t>{1, 2, 4, 8, 16, 32, 64, 64}));
  EXPECT_EQ(listener.count(), 0u);
  EXPECT_EQ(manager->get_auth_token(), "keep");
  EXPECT_TRUE(log.contains("refresh_token_task get exception: refresh answer holds no auth_token", "ERROR"))
      << log.dump();
}

TEST_F(TokenManagerTest, RefreshRequestsCarryTheSetHeaders) {
  // Set before the triple is stored, so they are in place when the task builds its first request.
  manager->set_headers({{"X-Client-Version", "9.1"}, {"Accept-Language", "fr"}});
  manager->check_and_set(Info{"auth", "refresh", 0});
  ASSERT_TRUE(wait_until([&] { return service.refreshes() == 1; }, 15s));
  const auto sent = service.server.requests(kRefreshPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Client-Version"), "9.1");
  EXPECT_EQ(sent[0].header("Accept-Language"), "fr");
  EXPECT_EQ(sent[0].body, R"({"refresh_token":"refresh"})");
}

TEST_F(TokenManagerTest, FarFutureExpiryDoesNotThrow) {
  EXPECT_NO_THROW(manager->check_and_set(Info{"a", "r", std::numeric_limits<uint64_t>::max()}));
  // The largest possible expiry counts as a useful one, so the triple is announced at once. If the
  // time arithmetic wrapped, it would look expired and be stored silently.
  EXPECT_EQ(listener.count(), 1u);
}

TEST_F(TokenManagerTest, UnregisteredListenerIsNotCalled) {
  manager->register_notify_callback(nullptr);
  manager->check_and_set(Info{"auth", "refresh", 0});
  // Waits on the stored token, since no notification will come; it also shows that refreshing
  // works without a listener.
  ASSERT_TRUE(wait_until([&] { return manager->get_auth_token() == "fresh-auth"; }, 15s));
  EXPECT_EQ(listener.count(), 0u);
}

TEST(TokenManagerLifetime, DroppingTheOwnerDuringARefreshAbortsIt) {
  RefreshService service;
  // The real clock is used here, and the triple stored below has expiry 0, so the task soon sends
  // the request that gets stuck.
  service.server.stall(kRefreshPath, FakeServer::kForever);
  Listener listener;
  auto manager = std::make_shared<TokenManager>(service.server.base_url(), "");
  listener.attach(*manager);
  // Observes the manager without keeping it alive, so it expires only when nobody, the refresh
  // task included, holds a share any more.
  std::weak_ptr<TokenManager> watch = manager;
  manager->check_and_set(Info{"auth", "refresh", 0});
  // The release must hit a request in flight; dropping the manager earlier would only test an idle
  // task.
  ASSERT_TRUE(wait_until([&] { return service.refreshes() == 1; }, 15s));
  // The answer hangs mid-way for good: only an abort ends the request, and the release (as at
  // process exit) must not wait for the server.
  auto released = std::async(std::launch::async, [&] { manager.reset(); });
  // The release runs on another thread so that its duration can be checked against a limit.
  ASSERT_EQ(released.wait_for(15s), std::future_status::ready);
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(service.refreshes(), 1u);
  EXPECT_EQ(listener.count(), 0u);
  // Comes after all the checks, so the server cannot have been what ended the request.
  service.server.release_stalls();
}

TEST(TokenManagerLifetime, DroppingTheOwnerBetweenCyclesWaitsForTheTask) {
  RefreshService service;
  auto manager = std::make_shared<TokenManager>(service.server.base_url(), "");
  // An hour ahead by the real clock, so the task has nothing to send and is between polls when the
  // manager is dropped.
  manager->check_and_set(Info{"auth", "refresh", now_seconds() + 3600});
  const auto start = std::chrono::steady_clock::now();
  manager.reset();
  // The release may take as long as the task needs to notice and end, but must not sit out a long
  // wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(service.refreshes(), 0u);
}

TEST(TokenManagerLifetime, ManyManagersComeAndGoWhileRefreshing) {
  RefreshService service;
  // One request first: the fake's HTTP library sets itself up on first use, which the thread
  // sanitizer cannot see into (it is not instrumented).
  ApiAdaptor(service.server.base_url(), "").refresh_auth_token("warm-up", pplx::cancellation_token::none());
  // Every refresh hangs mid-answer until the end: each manager is let go while its own request
  // is in flight.
  service.server.stall(kRefreshPath, FakeServer::kForever);
  // All threads share one server, so a plain request count could not tell whose request has come
  // in. Each manager uses a refresh token of its own, such as "refresh-2-1", and looks for it in
  // the bodies.
  const auto arrived = [&service](const std::string& refresh) {
    for (const auto& request : service.server.requests(kRefreshPath)) {
      if (request.body.find(refresh) != std::string::npos) return true;
    }
    return false;
  };
  std::atomic<int> released{0};
  std::atomic<int> heard{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value, because the loop changes it while the threads are
    // running.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string refresh = "refresh-" + std::to_string(t) + "-" + std::to_string(i);
        auto manager = std::make_shared<TokenManager>(service.server.base_url(), "");
        Listener listener;
        listener.attach(*manager);
        manager->set_headers({{"Auth-Token", "h"}});
        manager->check_and_set(Info{"auth", refresh, 0});
        // On a timeout the thread gives up early, and the total of released managers then falls
        // short of 12.
        if (!wait_until([&] { return arrived(refresh); }, 15s)) return;
        std::weak_ptr<TokenManager> watch = manager;
        manager.reset();  // aborts the request and waits for the refresh task
        if (watch.expired()) ++released;
        // Read after the release has waited for the task, so no late notification can be missed.
        heard += static_cast<int>(listener.count());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Only once every thread has finished, so each manager had to get away by aborting its own
  // request.
  service.server.release_stalls();
  // Four threads with three managers each.
  EXPECT_EQ(released.load(), 12);  // every manager reached the service and was destroyed on release
  EXPECT_EQ(heard.load(), 0);      // an aborted refresh tells no one
  EXPECT_EQ(service.refreshes(), 13u);  // the warm-up and one per manager: none retried
}

}  // namespace
}  // namespace tidewell
