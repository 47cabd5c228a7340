// File bodies: ranged downloads that resume and retry byte-exact, and the multipart form part.
#include <atomic>
#include <mutex>

#include "engine_fixture.h"
#include "filesystem/filesystem.h"
#include "support/temp_dir.h"

namespace tidewell::test {
namespace {

// Letters in a repeatable pattern. The term i / 251 shifts the cycle by one letter every 251
// bytes, so a block written at a wrong offset is likely to show: index 250 gives 'i', and index
// 251 gives 'q' where the plain cycle would give 'p'.
std::string pattern_bytes(size_t n) {
  std::string out(n, '\0');
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return out;
}

struct ProgressLog {
  std::mutex mutex;
  std::vector<std::pair<bool, int64_t>> calls;
  // The callback keeps a pointer to this log, so the log has to outlive the request. The mutex is
  // there because calls may come from an engine thread.
  ProgressCallback callback() {
    return [this](bool restart, int64_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      calls.emplace_back(restart, n);
    };
  }
  // Bytes counted since the last restart.
  int64_t counted() {
    std::lock_guard<std::mutex> lock(mutex);
    int64_t total = 0;
    // A restart entry drops the sum so far but still adds its own bytes: (false, 10), (true, 0),
    // (false, 5) gives 5.
    for (const auto& [restart, n] : calls) total = (restart ? 0 : total) + n;
    return total;
  }
};

class FileBodyTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    content_ = pattern_bytes(300000);
    // "/r206" honours Range (206 with the asked bytes); "/r200" always answers the whole file.
    fake_.on("GET", "/r206", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(content_, "application/octet-stream");
    });
    fake_.on("GET", "/r200", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(content_, "application/octet-stream");
    });
  }

  std::string content_;
  TempDir dir_;
};

struct RangeCase {
  std::string path;
  size_t already;    // bytes in the file before the download
  size_t cut_after;  // the first answer breaks off after this many bytes (0: it does not)
  // Expected restart flag of the first progress call: false only where the server continues a
  // partly filled file, true where the answer begins at byte 0.
  bool first_restart;
};

TEST_F(FileBodyTest, RangedDownloadsResumeAndRetryByteExact) {
  const std::vector<RangeCase> cases = {
      {"/r206", 100000, 0, false},      {"/r200", 100000, 0, true},
      {"/r206", 100000, 70000, false},  {"/r200", 100000, 70000, true},
      {"/r206", 0, 150000, true},       {"/r200", 0, 150000, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " already=" + std::to_string(c.already) + " cut=" + std::to_string(c.cut_after));
    // Records and faults of the case before are removed, so that recs[0] and recs[1] below are
    // this case's first attempt and retry.
    fake_.clear_requests();
    fake_.clear_faults();
    if (c.cut_after > 0) fake_.cut_body(c.path, c.cut_after, 1);
    const auto file_path = dir_.write("dl" + std::to_string(n++), content_.substr(0, c.already));
    auto file = std::make_shared<FileStream>();
    // Append mode keeps the bytes already in the file, which the resumed download has to build on.
    ASSERT_TRUE(file->open(file_path, "ab+"));
    ProgressLog progress;
    auto response = std::make_shared<HttpResponse>();
    response->body = std::make_shared<FileHttpResponseBody>(file, progress.callback());
    RequestCase rc;
    rc.path = c.path;
    if (c.already > 0) rc.headers = {{"Range", "bytes=" + std::to_string(c.already) + "-"}};
    rc.checks = {retry_network()};
    auto wrapper = make(rc, response);
    // The total is the size of the whole file, 300000, not of the part still to come.
    wrapper->setDownloadTotal(static_cast<int64_t>(content_.size()));
    const Outcome out = wait(submit(wrapper, small_download));
    // Closed before the file is read back, so that buffered bytes are written out.
    file->close();
    ASSERT_TRUE(out.ok) << out.error_text;
    EXPECT_TRUE(TempDir::read(file_path) == content_) << "file differs, size " << TempDir::read(file_path).size();
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.front().first, c.first_restart);
    // The ranged route adds what was absent, for example 300000 - 100000 = 200000, even when split
    // over two attempts. The other route sends the file from its start, and the restart discards
    // what was counted before, so the full 300000 remain.
    const int64_t expected = c.path == "/r206" ? content_.size() - c.already : content_.size();
    EXPECT_EQ(progress.counted(), expected);
    const auto recs = fake_.requests(c.path);
    ASSERT_EQ(recs.size(), c.cut_after > 0 ? 2u : 1u);
    if (c.cut_after > 0) {
      // The retry asks for exactly what the file still lacks.
      const size_t have = c.path == "/r206" ? c.already + c.cut_after : c.cut_after;
      EXPECT_EQ(recs[1].header("Range"), "bytes=" + std::to_string(have) + "-");
    }
  }
}

// The first server answers with a redirect to a second one, whose port and so origin differ.
// Neither the redirect's body nor its length may reach the file or the progress count.
TEST_F(FileBodyTest, RedirectedRangedDownloadWritesOnlyTheTargetsBytes) {
  FakeServer other;
  other.on("GET", "/r206", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(content_, "application/octet-stream");
  });
  fake_.on("GET", "/moved", [&other](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", other.url("/r206"));
    res.set_content("a redirect's body, never part of the file", "text/plain");
  });
  // Applies to requests in general, not just this one; the fixture's TearDown clears it again.
  EasyCurlWrapper::add_headers({{"Auth-Token", "AUTH"}});
  const size_t already = 100000;
  const auto file_path = dir_.write("redirected", content_.substr(0, already));
  auto file = std::make_shared<FileStream>();
  ASSERT_TRUE(file->open(file_path, "ab+"));
  ProgressLog progress;
  auto response = std::make_shared<HttpResponse>();
  response->body = std::make_shared<FileHttpResponseBody>(file, progress.callback());
  RequestCase rc;
  rc.path = "/moved";
  rc.headers = {{"Range", "bytes=" + std::to_string(already) + "-"}};
  auto wrapper = make(rc, response);
  wrapper->setDownloadTotal(static_cast<int64_t>(content_.size()));
  const Outcome out = wait(submit(wrapper, small_download));
  file->close();
  ASSERT_TRUE(out.ok) << out.error_text;
  EXPECT_TRUE(TempDir::read(file_path) == content_) << "file differs, size " << TempDir::read(file_path).size();
  EXPECT_EQ(progress.counted(), static_cast<int64_t>(content_.size() - already));
  const auto recs = other.requests("/r206");
  ASSERT_EQ(recs.size(), 1u);
  // The range has to survive the redirect, or the second server would send bytes the file already
  // has; the token, in contrast, must not be passed on to another origin.
  EXPECT_EQ(recs[0].header("Range"), "bytes=" + std::to_string(already) + "-");
  EXPECT_FALSE(recs[0].has_header("Auth-Token"));
}

TEST_F(FileBodyTest, RetryOfACompleteOrOverlongFileStaysExact) {
  struct Case {
    std::string path;
    std::string initial;
    std::string retry_range;
  };
  // For 300000 bytes this is bytes=299999-. A range starting at 300000 would lie past the end, and
  // HTTP servers may refuse it as unsatisfiable.
  const std::string last_byte = "bytes=" + std::to_string(content_.size() - 1) + "-";
  const std::vector<Case> cases = {
      {"/r206", content_ + "tail", ""},  // longer than the total: starts over
      {"/r200", content_ + "tail", ""},
      {"/r206", content_, last_byte},    // complete: asks for its last byte again
      {"/r200", content_, last_byte},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " initial=" + std::to_string(c.initial.size()));
    fake_.clear_requests();
    fake_.clear_faults();
    // The first attempt fails with no file data, so the retry has to choose its range from the
    // initial file alone.
    fake_.fail_with(c.path, 500, "", 1);
    const auto file_path = dir_.write("whole" + std::to_string(n++), c.initial);
    auto file = std::make_shared<FileStream>();
    ASSERT_TRUE(file->open(file_path, "ab+"));
    auto response = std::make_shared<HttpResponse>();
    ProgressLog progress;
    response->body = std::make_shared<FileHttpResponseBody>(file, progress.callback());
    RequestCase rc;
    rc.path = c.path;
    rc.checks = {retry_network()};
    auto wrapper = make(rc, response);
    wrapper->setDownloadTotal(static_cast<int64_t>(content_.size()));
    const Outcome out = wait(submit(wrapper, small_download));
    file->close();
    ASSERT_TRUE(out.ok) << out.error_text;
    // Both routes must end with the same file, whether the retry brings one byte or the whole
    // content.
    EXPECT_TRUE(TempDir::read(file_path) == content_) << TempDir::read(file_path).size();
    const auto recs = fake_.requests(c.path);
    ASSERT_EQ(recs.size(), 2u);
    // An empty expectation stands for a retry without a range, which fetches the file from its
    // beginning.
    EXPECT_EQ(recs[1].header("Range"), c.retry_range);
  }
}

TEST_F(FileBodyTest, MultipartFormPartStreamsTheFileAndRestartsOnRetry) {
  fake_.on("POST", "/upload", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(R"({"parts":)" + std::to_string(req.files.size()) + "}", "application/json");
  });
  fake_.fail_with("/upload", 502, "", 1);
  // 3 << 20 is 3145728 bytes.
  const std::string data = pattern_bytes(3 << 20);
  const auto path = dir_.write("up.bin", data);
  auto file = std::make_shared<FileStream>();
  ASSERT_TRUE(file->open(path, "rb"));
  ProgressLog progress;
  auto mime = std::make_shared<MimeData>();
  mime->file = file;
  mime->progress = progress.callback();
  mime->size = static_cast<int64_t>(data.size());

  auto request = std::make_shared<HttpRequest>();
  request->url = fake_.url("/upload");
  request->mime_data = mime;
  auto response = std::make_shared<HttpResponse>();
  response->body = std::make_shared<NormalHttpResponseBody>();
  // Built by hand because RequestCase has no field for mime data.
  auto wrapper = std::make_shared<EasyCurlWrapper>(request, response, pplx::cancellation_token::none(), POST, "");
  wrapper->SetTaskErrorCheckList({retry_network()});
  const Outcome out = wait(submit(wrapper, form_upload));
  ASSERT_TRUE(out.ok) << out.error_text;
  EXPECT_EQ(out.body, R"({"parts":1})");

  const auto recs = fake_.requests("/upload");
  ASSERT_EQ(recs.size(), 2u);
  for (const auto& rec : recs) {  // the first attempt and the retry carry the same form part
    ASSERT_EQ(rec.parts.size(), 1u);
    EXPECT_EQ(rec.parts[0].name, "file");
    EXPECT_EQ(rec.parts[0].filename, "file");
    EXPECT_EQ(rec.parts[0].content_type, "application/octet-stream");
    // The retry must carry the full content too, which requires reading the file from its start
    // again after the first attempt.
    EXPECT_TRUE(rec.parts[0].content == data);
  }
  // Both attempts send the data, but the restart between them clears the count, so one file size
  // is left and not two.
  EXPECT_EQ(progress.counted(), static_cast<int64_t>(data.size()));
  bool saw_restart = false;
  // Looks for a restart reported with zero bytes, which announces the new attempt before any of
  // its data is counted.
  for (const auto& [restart, n] : progress.calls) saw_restart |= (restart && n == 0);
  EXPECT_TRUE(saw_restart);
}

}  // namespace
}  // namespace tidewell::test
