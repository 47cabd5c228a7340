// The concurrent engine: class limits, back-pressure, stop and teardown, completion handling and
// a stress run with connection churn and cancellations.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "api/curl_global.h"
#include "engine_fixture.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace tidewell::test {
namespace {

using namespace std::chrono_literals;

// A route that holds its answers until the gate opens (or a safety deadline passes).
class Gate {
 public:
  // The flag is set under the mutex, so a waiter cannot test it and then miss the notification.
  // The gate never closes again: later calls of pass return at once.
  void open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result is ignored, so after 30 seconds the handler answers anyway and a test that never
    // opens the gate does not hang the server for good.
    cv_.wait_for(lock, 30s, [this] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

class SmallLimitsTest : public EngineTest {
 protected:
  // Limits of two are small enough to fill with a handful of requests: two run, one more waits in
  // the queue, and the next one makes its caller wait.
  SmallLimitsTest() : EngineTest({{large_download, 2}, {api_call, 2}}) {}

  void SetUp() override {
    EngineTest::SetUp();
    for (const std::string prefix : {"/big", "/api"}) {
      fake_.on("GET", prefix + "/.*", [this](const httplib::Request&, httplib::Response& res) {
        gate_.pass();
        res.set_content("{}", "application/json");
      });
      // The prefix is the key under which in_flight and max_concurrency are asked later, so each
      // request class is counted apart from the other.
      fake_.track_concurrency(prefix);
    }
  }
  void TearDown() override {
    // Handlers still waiting in pass are let go before the engine stops. Opening the gate a second
    // time changes nothing.
    gate_.open();
    EngineTest::TearDown();
  }

  std::shared_ptr<EasyCurlWrapper> request(const std::string& path) {
    RequestCase rc;
    rc.path = path;
    return make(rc);
  }

  Gate gate_;
};

TEST_F(SmallLimitsTest, LimitsHoldAndCallersWaitWhileTheQueueIsFull) {
  std::vector<std::shared_future<Outcome>> done;
  for (int i = 0; i < 2; ++i) done.push_back(submit(request("/api/" + std::to_string(i))));
  for (int i = 0; i < 3; ++i) done.push_back(submit(request("/big/" + std::to_string(i)), large_download));
  // Both classes must be at their limit before the next submit; otherwise the third api request
  // could start at once instead of staying queued. The third big request is pending meanwhile and
  // must not take an api slot.
  ASSERT_TRUE(wait_until([&] { return fake_.in_flight("/api") == 2 && fake_.in_flight("/big") == 2; }));

  // The third api request leaves the queue below the limit; the fourth fills it and waits.
  done.push_back(submit(request("/api/2")));
  // This submit blocks inside add_request, so it needs a thread of its own; the test thread has to
  // stay free to open the gate.
  auto blocked = std::async(std::launch::async, [&] { return submit(request("/api/3")); });
  EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
  // Two are pending, not one: the blocked caller's request is already in the queue while its
  // caller waits.
  EXPECT_EQ(net_->multi()->pending_count(api_call), 2u);
  EXPECT_EQ(net_->multi()->running_count(api_call), 2u);

  gate_.open();
  ASSERT_EQ(blocked.wait_for(20s), std::future_status::ready);
  done.push_back(blocked.get());
  for (auto& f : done) EXPECT_TRUE(wait(f).ok);
  // Equality checks both sides: more than two would break the limit, fewer would mean the slots
  // were not used in parallel.
  EXPECT_EQ(fake_.max_concurrency("/api"), 2);
  EXPECT_EQ(fake_.max_concurrency("/big"), 2);
}

TEST_F(SmallLimitsTest, UninitReleasesWaitersAndTearsDownWithRequestsInFlight) {
  std::atomic<int> completions{0};
  // Builds a request whose callback only counts, so that a single number tells whether any of the
  // requests was reported as complete.
  auto counted = [&](const std::string& path) {
    auto r = request(path);
    r->SetRequestCompletedCb([&completions](std::shared_ptr<EasyCurlWrapper>) { ++completions; });
    return r;
  };
  net_->add_request(api_call, counted("/api/0"));
  net_->add_request(api_call, counted("/api/1"));
  ASSERT_TRUE(wait_until([&] { return fake_.in_flight("/api") == 2; }));
  net_->add_request(api_call, counted("/api/2"));
  auto blocked = std::async(std::launch::async, [&] { net_->add_request(api_call, counted("/api/3")); });
  // At this point two requests run, one is queued and the fourth has filled the queue, so its
  // caller is held: each state that uninit has to deal with is present.
  ASSERT_EQ(blocked.wait_for(200ms), std::future_status::timeout);

  LogCapture log;
  net_->uninit();
  // The waiting caller must be woken by the stop itself, since the gate is still shut and no
  // running request can finish to make room.
  EXPECT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(log.contains("uninit end"));

  // After the stop a full queue no longer blocks, and nothing queued is ever started.
  const auto before = std::chrono::steady_clock::now();
  net_->add_request(api_call, counted("/api/4"));
  net_->add_request(api_call, counted("/api/5"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);

  gate_.open();
  // Two transfers were in flight: the engine goes away with them, and no callback runs.
  net_.reset();
  EXPECT_EQ(completions.load(), 0);
  // Six requests were added, but only the first two reached the server; the four queued ones were
  // dropped with the engine.
  EXPECT_EQ(fake_.count("/api/.*"), 2u);
  // Reaching zero shows that the engine and the dropped requests gave back their hold on libcurl's
  // global state.
  EXPECT_TRUE(wait_until([] { return CurlGlobal::users() == 0; }));
}

TEST_F(EngineTest, CompletionCallbackRunsOnceAndAThrowIsLogged) {
  fake_.on("GET", "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  LogCapture log;
  RequestCase rc;
  rc.path = "/ok";
  auto thrower = make(rc);
  std::atomic<int> calls{0};
  std::shared_ptr<EasyCurlWrapper> seen;
  // The callback runs on another thread than the test body, so seen is guarded on both sides.
  std::mutex seen_mutex;
  thrower->SetRequestCompletedCb([&](std::shared_ptr<EasyCurlWrapper> w) {
    {
      std::lock_guard<std::mutex> lock(seen_mutex);
      seen = w;
    }
    ++calls;
    throw std::runtime_error("boom");
  });
  net_->add_request(api_call, thrower);
  // The message is logged after the exception has left the callback, so once it shows up, calls
  // and seen are already set.
  ASSERT_TRUE(wait_until([&] { return log.contains("run task faied, what:boom", "INFO"); })) << log.dump();
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard<std::mutex> lock(seen_mutex);
    EXPECT_EQ(seen, thrower);
  }
  // The engine goes on; a request without a callback simply finishes.
  auto silent = make(rc);
  net_->add_request(api_call, silent);
  // The count of two is made up of the throwing request and the silent one; with no callback to
  // wait for, the server's record is the sign that it was sent.
  ASSERT_TRUE(wait_until([&] { return fake_.count("/ok") == 2; }));
  EXPECT_TRUE(run(rc).ok);
}

TEST_F(EngineTest, AFinishedRequestOutlivesItsEngine) {
  fake_.on("GET", "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  RequestCase rc;
  rc.path = "/ok";
  auto wrapper = make(rc);
  ASSERT_TRUE(wait(submit(wrapper)).ok);
  net_->uninit();
  net_.reset();
  // The handle keeps libcurl's global state and the engine's share alive and still works.
  EXPECT_GT(CurlGlobal::users(), 0);
  // The wrapper is made ready for a second transfer, which doRequestBlock then runs on the calling
  // thread, with no engine left.
  wrapper->reset();
  unsigned status = 0;
  EXPECT_EQ(wrapper->doRequestBlock(&status), CURLE_OK);
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(wrapper->getRespBody(), "{}");
  wrapper->SetRequestCompletedCb(nullptr);
  wrapper.reset();
  // The finished request was the last holder, so the count falls to zero once it is released.
  EXPECT_TRUE(wait_until([] { return CurlGlobal::users() == 0; }));
}

// An engine whose last owner is held by a request's completion callback goes when that request
// is let go of, on whichever thread that happens: its teardown never waits for the thread it runs
// on (a process whose last transfer had just ended hung at exit so).
TEST_F(EngineTest, AnEngineOwnedOnlyByItsLastRequestGoesWithTheRequest) {
  fake_.on("GET", "/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  // Which thread drops the last reference depends on timing, so the case is repeated to give
  // different orders a chance.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The fixture's own engine is running too, so each round compares with this starting count and
    // not with zero.
    const int users_before = CurlGlobal::users();
    auto engine = std::make_shared<Net_manager>();
    engine->init(limits_);
    const std::weak_ptr<Net_manager> weak = engine;
    RequestCase rc;
    rc.path = "/ok";
    auto wrapper = make(rc);
    auto called = std::make_shared<std::promise<void>>();
    auto future = called->get_future();
    // The callback owns the engine, which in turn holds the request. This ring lasts until the
    // finished request is let go, and after the two resets below nothing else in the test owns the
    // engine.
    wrapper->SetRequestCompletedCb([engine, called](std::shared_ptr<EasyCurlWrapper>) { called->set_value(); });
    engine->add_request(api_call, wrapper);
    wrapper.reset();
    engine.reset();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The weak pointer watches the engine without keeping it alive; it expires when the last owner
    // is gone.
    ASSERT_TRUE(wait_until([&] { return weak.expired(); }, std::chrono::seconds(30)));
    // The teardown ran to its end: the engine's hold on libcurl's global state is given back.
    ASSERT_TRUE(wait_until([&] { return CurlGlobal::users() == users_before; }, std::chrono::seconds(30)));
  }
}

// Eight threads submit 2000 requests in total. Request i has class i % 5 and the path
// /c<class>/<i>, so request 57 goes to /c2/57. The faults below are tied to such paths, which
// makes it known in advance which requests have to be retried.
TEST(EngineStress, ShortRequestsWithChurnCancellationsAndFaults) {
  FakeServer::Options options;
  options.keep_alive_max = 3;  // the server closes every connection after three requests
  options.threads = 64;
  FakeServer fake(options);
  fake.on("GET", "/c[0-4]/.*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("{\"path\":\"" + req.path + "\"}", "application/json");
  });
  fake.on("POST", "/c[0-4]/.*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::to_string(req.body.size()), "application/json");
  });
  for (int c = 0; c < 5; ++c) fake.track_concurrency("/c" + std::to_string(c) + "/");
  // Some requests fail a few times (fewer than six), each by its own path.
  for (int i = 4; i < 2000; i += 50) fake.fail_with("/c4/" + std::to_string(i), 500, "", 3);
  for (int i = 1; i < 2000; i += 100) fake.drop("/c1/" + std::to_string(i), 2);
  // A short delay makes requests of class 0 overlap, so that its limit is put to use.
  fake.delay("/c0/.*", 5ms);

  std::map<Request_type, int> limits{{large_download, 5}, {small_download, 15}, {block_upload, 5},
                                     {form_upload, 20}, {api_call, 25}};
  auto net = std::make_shared<Net_manager>();
  net->init(limits);

  constexpr int kRequests = 2000;
  constexpr int kThreads = 8;
  std::atomic<int> completed{0}, ok{0}, canceled{0}, failed{0};
  std::mutex failures_mutex;
  std::vector<std::string> failures;
  // Sized once here, because atomics cannot be moved when a vector grows.
  std::vector<std::atomic<int>> calls(kRequests);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread index gives each thread the same draws in each run.
      std::mt19937 rng(static_cast<unsigned>(t));
      std::vector<pplx::cancellation_token_source> to_cancel;
      // Thread t takes t, t + 8, t + 16 and so on, so no index is submitted twice.
      for (int i = t; i < kRequests; i += kThreads) {
        // Path class and request type come from the same number, so the concurrency seen under one
        // path prefix is that of one type.
        const auto type = static_cast<Request_type>(i % 5);
        auto request = std::make_shared<HttpRequest>();
        request->url = fake.url("/c" + std::to_string(i % 5) + "/" + std::to_string(i));
        request->queries = {{"i", std::to_string(i)}};
        const bool post = i % 3 == 0;
        if (post) {
          std::vector<char> bytes(static_cast<size_t>(rng() % 4096), 'b');
          request->body = std::make_shared<HttpRequestBody>(bytes, nullptr);
        }
        auto response = std::make_shared<HttpResponse>();
        response->body = std::make_shared<NormalHttpResponseBody>();
        pplx::cancellation_token_source cts;
        auto wrapper = std::make_shared<EasyCurlWrapper>(request, response, cts.get_token(), post ? POST : GET, "");
        wrapper->SetTaskErrorCheckList({retry_network()});
        // The counters are locals of the test body and outlive the submitting threads; i is copied
        // because the loop variable moves on.
        wrapper->SetRequestCompletedCb([&, i](std::shared_ptr<EasyCurlWrapper> w) {
          ++calls[i];
          const CurlError e = w->getErrorInfo();
          if (w->isCompletedSucceed()) {
            ++ok;
          } else if (e.error_type == user_canceled || w->stop().any_canceled()) {
            ++canceled;  // a failure met after the cancel is not retried either
          } else {
            std::lock_guard<std::mutex> lock(failures_mutex);
            std::string attempts;
            for (const auto& r : fake.requests(w->getUrl().substr(fake.base_url().size()))) attempts += "[" + r.fault + "]";
            failures.push_back(w->getUrl() + " " + e.get_error_msg() + " attempts " + attempts);
            ++failed;
          }
          // Counted last, so when the test sees the full number, the other counters and the
          // failure list are final.
          ++completed;
        });
        net->add_request(type, wrapper);
        // One request in ten is canceled, either at once, perhaps before it starts, or later,
        // perhaps while it runs. None of them has a fault set: those indexes end in 4 or 1, never
        // in 7.
        if (i % 10 == 7) {
          if (rng() % 2) {
            cts.cancel();
          } else {
            to_cancel.push_back(cts);
          }
        }
        // At most three sources are kept back; the oldest is canceled when a fourth comes in, and
        // the rest after the loop.
        if (to_cancel.size() > 3) {
          to_cancel.front().cancel();
          to_cancel.erase(to_cancel.begin());
        }
      }
      for (auto& cts : to_cancel) cts.cancel();
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(wait_until([&] { return completed.load() == kRequests; }, 240s))
      << "completed " << completed.load();
  // Each request must be reported exactly once, whether it succeeded, was retried or was canceled.
  for (int i = 0; i < kRequests; ++i) ASSERT_EQ(calls[i].load(), 1) << "request " << i;
  EXPECT_EQ(failed.load(), 0) << ::testing::PrintToString(failures);
  EXPECT_GT(ok.load(), kRequests * 8 / 10);
  // 200 requests are canceled, but one may finish before its cancel takes effect, so this is an
  // upper bound.
  EXPECT_LE(canceled.load(), kRequests / 10);
  // Indexed by the numeric value of Request_type, so the order here has to follow the enum and the
  // numbers have to match the limits above.
  const int limit_of[] = {5, 15, 5, 20, 25};
  for (int c = 0; c < 5; ++c) {
    const int seen = fake.max_concurrency("/c" + std::to_string(c) + "/");
    EXPECT_LE(seen, limit_of[c]) << "class " << c;
    EXPECT_GE(seen, 1);
  }
  net->uninit();
  net.reset();
  EXPECT_TRUE(wait_until([] { return CurlGlobal::users() == 0; }));
}

}  // namespace
}  // namespace tidewell::test
