// The REST operations on the wire, downloads, uploads into the fake's model, and listings.
#include <condition_variable>
#include <functional>
#include <thread>

#include "api/limits.h"
#include "client_fixture.h"
#include "filesystem/filesystem.h"
#include "support/temp_dir.h"

namespace tidewell::test {
namespace {

using nlohmann::json;

// A failed open is recorded with its path but does not stop the test; the stream is returned
// either way.
std::shared_ptr<FileStream> open_file(const std::filesystem::path& path, const std::string& mode) {
  auto file = std::make_shared<FileStream>();
  EXPECT_TRUE(file->open(path, mode)) << path;
  return file;
}

// A linear congruential generator: the same size and seed give the same bytes on each run, so a
// byte that was lost, doubled or moved shows up in a comparison. The unsigned arithmetic wraps
// around by definition.
std::string pattern_bytes(std::size_t size, unsigned seed = 7) {
  std::string bytes(size, '\0');
  unsigned state = seed;
  for (auto& c : bytes) {
    state = state * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat in very short cycles, so the byte is taken from
    // bits 16 to 23.
    c = static_cast<char>(state >> 16);
  }
  return bytes;
}

// ------------------------------------------------------------------------------ exact requests

struct ExpectedRequest {
  std::string label;
  // Receives the fixture as well, for its token and the addresses of the fake.
  std::function<void(Http_client&, Answer&, ClientTest&)> call;
  std::string method;
  std::string path;
  Pairs query;
  Pairs headers;                 // own headers that must be there, with their values
  std::vector<std::string> absent;  // headers that must not be there
  std::string body;              // exact bytes (JSON as the compact text with sorted keys)
};

class ExactRequestTest : public ClientTest {};

TEST_F(ExactRequestTest, EveryOperationOnTheWire) {
  TempDir dir;
  const std::string ten = "0123456789";
  const std::string thousand = pattern_bytes(1000);
  dir.write("ten.bin", ten);
  dir.write("thousand.bin", thousand);
  // The space in the token has to be escaped in the query; the fake's decoded query must give it
  // back unchanged.
  const Http_client::MultiUploadTuple session{cloud.upload_server(), "UPID", "UP TOKEN", "CK"};
  const Pairs session_query = {{"upload_id", "UPID"}, {"upload_token", "UP TOKEN"}, {"checksum", "CK"}};
  const std::string share_code = FakeCloud::md5_hex(kAuthToken + share_link_salt() + "SH");
  const Pairs json_type = {{"Content-Type", "application/json"}};
  // Range is on this list too, since only a resumed download has a reason to send it.
  const std::vector<std::string> no_share = {"Share-Link-Token", "Share-Link-Verification-Code", "Range"};
  // Builds the expected header from the last 32 bytes of the file, in Base64. A shorter file is
  // filled up with zero bytes behind its content: ten bytes are followed by 22 zeros, while the
  // file of 1000 bytes gives its bytes 968 to 999.
  auto tail_of = [](const std::string& bytes) {
    std::string tail(32, '\0');
    const std::size_t from = bytes.size() > 32 ? bytes.size() - 32 : 0;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), tail.begin());
    return FakeCloud::base64(tail);
  };

  // One row for each form a request can take. Whether an unset value is sent differs between
  // operations, and the bodies pin that down: a group id of 0 is sent by try_fast_upload but left
  // out by start_multi_upload and create_folder. An empty batch id is left out, an empty remark is
  // not.
  const std::vector<ExpectedRequest> rows = {
      {"get_item_archived",
       [](Http_client& c, Answer& a, ClientTest& t) { c.get_item_archived(5, 9, "", t.none, a.rest()); },
       "GET", "/api/v1/review/get_item_archived", {{"review_item_id", "9"}, {"review_id", "5"}}, {},
       no_share, ""},
      {"get_file_info version",
       [](Http_client& c, Answer& a, ClientTest& t) {
         // The key `a` given twice has to arrive twice and in order, with the version placed
         // behind the caller's own pairs.
         c.get_file_info(42, 0, 7, "", t.none, {{"a", "1"}, {"a", "2"}}, a.rest());
       },
       "GET", "/api/v1/file/info/42", {{"a", "1"}, {"a", "2"}, {"version", "7"}}, {}, no_share, ""},
      {"get_file_info version id",
       [](Http_client& c, Answer& a, ClientTest& t) { c.get_file_info(42, 3, 0, "", t.none, {}, a.rest()); },
       "GET", "/api/v1/file/info/42", {{"version_id", "3"}}, {}, no_share, ""},
      {"get_file_info shared",
       [](Http_client& c, Answer& a, ClientTest& t) {
         c.get_file_info(42, 0, 0, "SH", t.none, {{"x", "y z"}}, a.rest());
       },
       "GET", "/api/v1/file/info/42", {{"x", "y z"}},
       {{"Share-Link-Token", "SH"}, {"Share-Link-Verification-Code", share_code}}, {"Range"}, ""},
      {"get_folder_info",
       [](Http_client& c, Answer& a, ClientTest& t) { c.get_folder_info(12, "SH", t.none, {{"p", "1"}}, a.rest()); },
       "GET", "/api/v1/folder/info/12", {{"p", "1"}},
       {{"Share-Link-Token", "SH"}, {"Share-Link-Verification-Code", share_code}}, {}, ""},
      {"get_children_ids",
       [](Http_client& c, Answer& a, ClientTest& t) { c.get_children_ids(12, "", t.none, {{"p", "1"}}, a.rest()); },
       "GET", "/api/v1/folder/get_children_ids/12", {{"p", "1"}}, {}, no_share, ""},
      {"get_bulk_synced_info",
       [](Http_client& c, Answer& a, ClientTest& t) {
         // The secure token is the MD5 of "1,2 KEY 7": folder ids, key and file ids, with a space
         // between the three parts.
         c.get_bulk_synced_info({1, 2}, {7}, "KEY", t.none, {{"p", "1"}}, a.rest());
       },
       "POST", "/api/v1/folder/bulk_synced_info", {{"p", "1"}}, json_type, no_share,
       R"({"file_ids":[7],"folder_ids":[1,2],"secure_token":")" + FakeCloud::md5_hex("1,2 KEY 7") + "\"}"},
      {"try_fast_upload",
       [](Http_client& c, Answer& a, ClientTest& t) {
         c.try_fast_upload(12, 100, 0, "a b.txt", "SHA", "", t.none, a.rest());
       },
       "POST", "/api/v1/file/try_fast_upload", {}, json_type, no_share,
       R"({"file_name":"a b.txt","file_size":100,"folder_id":12,"from_web":true,"group_id":0,"keep_both":true,"unencrypted_sha1":"SHA"})"},
      {"try_fast_upload batch",
       [](Http_client& c, Answer& a, ClientTest& t) {
         c.try_fast_upload(12, 100, 6, "n", "SHA", "B1", t.none, a.rest());
       },
       "POST", "/api/v1/file/try_fast_upload", {}, json_type, {},
       R"({"batch_id":"B1","file_name":"n","file_size":100,"folder_id":12,"from_web":true,"group_id":6,"keep_both":true,"unencrypted_sha1":"SHA"})"},
      {"start_multi_upload new",
       [](Http_client& c, Answer& a, ClientTest& t) {
         c.start_multi_upload(12, 100, 0, 0, 0, 0, "n", "S", "", "", t.none, a.rest());
       },
       "POST", "/api/v1/file/start_multi_upload", {}, json_type, no_share,
       R"({"file_name":"n","file_size":100,"folder_id":12,"from_web":true,"remark":"","sha1":"S"})"},
      {"start_multi_upload version",
       [](Http_client& c, Answer& a, ClientTest& t) {
         // The 42 goes into the path and not into the body. The 3, 4 and 5 appear as
         // from_process_id, group_id and enterprise_id, which the row above leaves out because
         // they are zero there.
         c.start_multi_upload(12, 100, 42, 3, 4, 5, "n", "S", "r", "B", t.none, a.rest());
       },
       "POST", "/api/v1/file/start_multi_upload/42", {}, json_type, {},
       R"({"batch_id":"B","enterprise_id":5,"file_name":"n","file_size":100,"folder_id":12,"from_process_id":3,"from_web":true,"group_id":4,"remark":"r","sha1":"S"})"},
      {"check_file_exist",
       [](Http_client& c, Answer& a, ClientTest& t) { c.check_file_exist(12, "S", "n", t.none, a.rest()); },
       "POST", "/api/v1/file/is_file_exist", {}, json_type, no_share,
       R"({"file_name":"n","folder_id":"12","sha1":"S"})"},
      {"get_upload_token",
       [](Http_client& c, Answer& a, ClientTest& t) { c.get_upload_token("UP", 12, t.none, a.rest()); },
       "POST", "/api/v1/file/get_upload_token", {}, json_type, {}, R"({"folder_id":12,"upload_id":"UP"})"},
      {"get_multi_upload_parts",
       [&](Http_client& c, Answer& a, ClientTest& t) { c.get_multi_upload_parts(session, t.none, a.rest()); },
       "POST", "/upload_server/get_uploads", session_query, json_type, no_share, ""},
      {"upload_block",
       [&](Http_client& c, Answer& a, ClientTest& t) {
         // The length of 15 is given because the block contains a NUL byte, at which a plain
         // literal would end. The body text of this row does end there, so the check below uses
         // the full 15 bytes instead.
         const std::string block("block bytes\r\n\0!", 15);
         c.upload_block(session, 3, "BS", std::vector<char>(block.begin(), block.end()),
                        [](bool, int64_t) {}, t.none, a.rest());
       },
       "POST", "/upload_server/multi_upload",
       [&] {
         // The order is compared too: the three session parameters come first, then those of the
         // block.
         Pairs q = session_query;
         q.emplace_back("block_index", "3");
         q.emplace_back("sha1", "BS");
         return q;
       }(),
       {{"Content-Type", "application/octet-stream"}}, {"Expect", "Share-Link-Token"}, "block bytes\r\n"},
      {"finish_multi_upload",
       [&](Http_client& c, Answer& a, ClientTest& t) {
         // The part is given with sha1 before id but expected with id first, because
         // nlohmann::json keeps the keys of an object sorted.
         c.finish_multi_upload(session, json::array({json{{"sha1", "x"}, {"id", 1}}}), "f n.txt", "S", 12,
                               t.none, a.rest());
       },
       "POST", "/upload_server/finish_upload",
       [&] {
         Pairs q = session_query;
         q.emplace_back("filename", "f n.txt");
         q.emplace_back("target_folder_id", "12");
         return q;
       }(),
       json_type, {}, R"({"sha1":"S","upload_parts":[{"id":1,"sha1":"x"}]})"},
      {"direct_upload_file short",
       [&](Http_client& c, Answer& a, ClientTest& t) {
         // The address already contains an escaped space. It has to arrive as "s t", so the client
         // must not escape the percent sign a second time.
         c.direct_upload_file(10, t.cloud.host() + "/direct_upload/UPX?signature=s%20t&x=1",
                              open_file(dir / "ten.bin", "rb"), [](bool, int64_t) {}, t.none, a.rest());
       },
       "POST", "/direct_upload/UPX", {{"signature", "s t"}, {"x", "1"}}, {{"fileTail", tail_of(ten)}},
       {"Expect", "Share-Link-Token"}, ""},
      {"direct_upload_file long",
       [&](Http_client& c, Answer& a, ClientTest& t) {
         c.direct_upload_file(1000, t.cloud.host() + "/direct_upload/UPY", open_file(dir / "thousand.bin", "rb"),
                              [](bool, int64_t) {}, t.none, a.rest());
       },
       "POST", "/direct_upload/UPY", {}, {{"fileTail", tail_of(thousand)}}, {"Expect"}, ""},
      {"create_folder",
       [](Http_client& c, Answer& a, ClientTest& t) { c.create_folder("F", 12, 3, 4, 0, t.none, a.rest()); },
       "POST", "/api/v1/folder/create", {}, json_type, no_share,
       R"({"archive_id":4,"department_id":3,"from_web":true,"name":"F","parent_id":12})"},
      {"create_folder group",
       [](Http_client& c, Answer& a, ClientTest& t) { c.create_folder("F", 12, 3, 4, 9, t.none, a.rest()); },
       "POST", "/api/v1/folder/create", {}, json_type, {},
       R"({"archive_id":4,"department_id":3,"from_web":true,"group_id":9,"name":"F","parent_id":12})"},
      {"check_archive_expired",
       [](Http_client& c, Answer& a, ClientTest& t) { c.check_archive_expired(8, "", t.none, a.rest()); },
       "GET", "/api/v1/archive/check_status", {{"archive_id", "8"}}, {}, no_share, ""},
      {"delete_item",
       [](Http_client& c, Answer& a, ClientTest& t) { c.delete_item({"1", "2"}, t.none, a.rest()); },
       "POST", "/api/v1/item/delete", {}, json_type, {}, R"({"items":["1","2"]})"},
      {"batch_multi_upload",
       [](Http_client& c, Answer& a, ClientTest& t) {
         // The caller sets five values; the remaining fields of the expected body are defaults,
         // and the one hash is sent under both sha1 and unencrypted_sha1.
         c.batch_multi_upload({Http_client::batch_file_info{12, 100, 5, "n", "S"}}, t.none, a.rest());
       },
       "POST", "/api/v1/file/batch_multi_upload", {}, json_type, {},
       R"([{"enterprise_id":5,"file_name":"n","file_size":100,"folder_id":12,"modified_at":0,"need_mark_as_sync":false,"resolve_conflicts_strategy":1,"sha1":"S","unencrypted_sha1":"S"}])"},
      {"create_folder_tree",
       [](Http_client& c, Answer& a, ClientTest& t) {
         // The children are given as 2, 1 and have to arrive in the order of their serial numbers.
         c.create_folder_tree(12, 3, 0, "T1", {{2, "b"}, {1, "a"}}, true, t.none, a.rest());
       },
       "POST", "/api/v1/folder/create_folder_tree", {}, json_type, {},
       R"({"batch_create_end":true,"children":[{"name":"a","serial_number":1},{"name":"b","serial_number":2}],"department_id":3,"from_web":true,"parent_folder_id":12,"tree_no":"T1"})"},
      {"download_file fresh",
       [&](Http_client& c, Answer& a, ClientTest& t) {
         // The mode empties the file, so there is nothing to resume and the request must carry no
         // Range.
         c.download_file(77, 10, "SH", {{"q", "1"}}, open_file(dir / "fresh.part", "wb+"), [](bool, int64_t) {},
                         t.none, a.download());
       },
       "GET", "/api/v1/file/download/77", {{"q", "1"}},
       {{"Share-Link-Token", "SH"}, {"Share-Link-Verification-Code", share_code}}, {"Range"}, ""},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    // Only the request of the current row may be on record when it is counted below.
    cloud.server().clear_requests();
    Answer answer;
    row.call(*client, answer, *this);
    // The outcome is left open, since many of the ids are made up and the fake may refuse them.
    // What counts is the request, and the callback marks the point from which no further one is
    // expected.
    ASSERT_TRUE(answer.wait());
    const auto recorded = cloud.server().requests();
    // A single record also shows that the operation was not attempted twice.
    ASSERT_EQ(recorded.size(), 1u);
    const RecordedRequest& r = recorded[0];
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.path, row.path);
    EXPECT_EQ(r.query, row.query) << r.raw_query;
    EXPECT_EQ(r.header("Auth-Token"), kAuthToken);
    for (const auto& [name, value] : row.headers) {
      // The whole list of values is compared, so a header sent twice fails even if both values are
      // right.
      EXPECT_EQ(r.header_values(name), std::vector<std::string>{value}) << name;
    }
    for (const auto& name : row.absent) EXPECT_FALSE(r.has_header(name)) << name;
    if (row.label.rfind("direct_upload_file", 0) == 0) {
      // 32 bytes make 44 Base64 characters, whatever the size of the file.
      EXPECT_EQ(r.header("fileTail").size(), 44u);
      ASSERT_EQ(r.parts.size(), 1u);
      EXPECT_EQ(r.parts[0].name, "file");
      EXPECT_EQ(r.parts[0].filename, "file");
      EXPECT_EQ(r.parts[0].content_type, "application/octet-stream");
      EXPECT_EQ(r.parts[0].content, row.label == "direct_upload_file short" ? ten : thousand);
    } else if (row.label == "upload_block") {
      // Compared in full length, which shows that the bytes behind the NUL were sent as well.
      EXPECT_EQ(r.body, std::string("block bytes\r\n\0!", 15));
    } else {
      EXPECT_EQ(r.body, row.body);
      if (row.method == "POST") {
        // This also covers a POST without a body, such as get_multi_upload_parts, which must state
        // a length of 0.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(row.body.size()));
      }
    }
  }
}

// ------------------------------------------------------------------------------ downloads

class DownloadTest : public ClientTest {
 protected:
  struct Result {
    bool ok = false;
    std::string name;
    std::string bytes;
    std::vector<std::pair<bool, int64_t>> progress;
  };

  // Runs one download into a file that already holds `present`, waits for its end and returns the
  // file's content with the progress calls in order. The counter gives each run a file of its own,
  // so no run resumes the file of another.
  Result download(int64_t id, int64_t total, const std::string& present, const std::string& share = "") {
    const auto path = dir.path() / ("f" + std::to_string(++count_) + ".part");
    dir.write(path.filename().string(), present);
    // Opened for appending, so the bytes already present stay and new ones go behind them.
    auto file = open_file(path, "ab+");
    // The list and its mutex belong jointly to this function and the callback, so a progress call
    // that comes late still finds both alive.
    auto progress = std::make_shared<std::vector<std::pair<bool, int64_t>>>();
    auto mutex = std::make_shared<std::mutex>();
    Answer answer;
    client->download_file(id, total, share, {}, file,
                          [progress, mutex](bool restart, int64_t n) {
                            std::lock_guard<std::mutex> lock(*mutex);
                            progress->emplace_back(restart, n);
                          },
                          none, answer.download());
    EXPECT_TRUE(answer.wait());
    // Closing writes out what the stream still buffers; reading the file before that could miss
    // its end.
    file->close();
    Result result;
    result.ok = answer.ok;
    if (!answer.ok) ADD_FAILURE() << "download failed: " << answer.error_text();
    result.name = answer.file_name;
    result.bytes = TempDir::read(path);
    std::lock_guard<std::mutex> lock(*mutex);
    result.progress = *progress;
    return result;
  }

  TempDir dir;
  int count_ = 0;
};

TEST_F(DownloadTest, ResumesWithARangeAndEndsWithTheExactFile) {
  const std::string content = pattern_bytes(300000);
  const int64_t id = cloud.add_file(0, "report final.pdf", content);
  struct Case {
    // The same 1000 bytes are present in the last two cases. They differ only in whether the
    // service honours the range (206) or sends the whole file again (200).
    const char* label;
    std::size_t present;
    bool ignore_range;
  } cases[] = {{"fresh", 0, false}, {"resume 206", 1000, false}, {"resume answered 200", 1000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cloud.set_ignore_range(c.ignore_range);
    cloud.server().clear_requests();
    const Result r = download(id, static_cast<int64_t>(content.size()), content.substr(0, c.present));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.bytes.size(), content.size());
    // Compared inside EXPECT_TRUE so that a failure does not print 300000 bytes.
    EXPECT_TRUE(r.bytes == content);
    EXPECT_EQ(r.name, "report final.pdf");
    const auto recorded = cloud.server().requests("/api/v1/file/download/.*");
    ASSERT_EQ(recorded.size(), 1u);
    if (c.present == 0) {
      EXPECT_FALSE(recorded[0].has_header("Range"));
      ASSERT_FALSE(r.progress.empty());
      EXPECT_TRUE(r.progress.front().first);  // a whole answer starts the count over
    } else {
      EXPECT_EQ(recorded[0].header("Range"), "bytes=1000-");
      ASSERT_GE(r.progress.size(), 2u);
      // Before new bytes are counted, the count is set to the 1000 bytes already on disk.
      EXPECT_EQ(r.progress[0], (std::pair<bool, int64_t>(true, 1000)));
      // A 206 continues the count; a 200 starts it over.
      EXPECT_EQ(r.progress[1].first, c.ignore_range);
    }
    int64_t counted = 0;
    // Replays the calls as a progress display would: true sets the count, false adds to it. With a
    // 206 it is set to 1000 and 299000 more are added. With a 200 the next restart discards the
    // 1000, and both ways end at 300000.
    for (const auto& [restart, n] : r.progress) counted = restart ? n : counted + n;
    EXPECT_EQ(counted, static_cast<int64_t>(content.size()));
  }
}

TEST_F(DownloadTest, RetriedResumeNeverDuplicatesBytes) {
  const std::string content = pattern_bytes(200000, 3);
  const int64_t id = cloud.add_file(0, "r.bin", content);
  // Two failed answers, then one that breaks off part-way: each retry asks from the file's size.
  cloud.server().fail_with("/api/v1/file/download/.*", 503, "{}", 2);
  const Result r1 = download(id, static_cast<int64_t>(content.size()), content.substr(0, 5000));
  EXPECT_TRUE(r1.ok);
  EXPECT_TRUE(r1.bytes == content);
  auto recorded = cloud.server().requests("/api/v1/file/download/.*");
  // Two refused attempts and the successful one.
  ASSERT_EQ(recorded.size(), 3u);
  // The body "{}" of a failed answer must not get into the file. If it did, the next attempt would
  // ask from byte 5002 instead of 5000.
  for (const auto& req : recorded) EXPECT_EQ(req.header("Range"), "bytes=5000-");

  cloud.server().clear_requests();
  // One answer breaks off after 40000 bytes, which are good content and worth keeping.
  cloud.server().cut_body("/api/v1/file/download/.*", 40000, 1);
  const Result r2 = download(id, static_cast<int64_t>(content.size()), content.substr(0, 5000));
  EXPECT_TRUE(r2.ok);
  EXPECT_TRUE(r2.bytes == content);
  recorded = cloud.server().requests("/api/v1/file/download/.*");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].header("Range"), "bytes=5000-");
  // The retry continues behind the bytes received: 5000 + 40000 = 45000. Asking from 5000 again in
  // append mode would double those 40000 bytes.
  EXPECT_EQ(recorded[1].header("Range"), "bytes=45000-");
}

TEST_F(DownloadTest, CompleteOrOverlongFiles) {
  const std::string content = pattern_bytes(4000, 5);
  const int64_t id = cloud.add_file(0, "c.bin", content);
  // Already complete: no request at all, success.
  Result complete = download(id, 4000, content);
  EXPECT_TRUE(complete.ok);
  EXPECT_TRUE(complete.bytes == content);
  // With 4000 of 4000 bytes present nothing is left to ask for.
  EXPECT_EQ(cloud.server().count("/api/v1/file/download/.*"), 0u);
  // Longer than the file: starts over without a range.
  Result longer = download(id, 4000, content + "garbage");
  EXPECT_TRUE(longer.ok);
  EXPECT_TRUE(longer.bytes == content);
  const auto recorded = cloud.server().requests("/api/v1/file/download/.*");
  ASSERT_EQ(recorded.size(), 1u);
  // The file holds 4007 bytes, so a range from its end would lie beyond the 4000 bytes the service
  // has. The whole file is fetched, and the comparison above shows that the old bytes are gone.
  EXPECT_FALSE(recorded[0].has_header("Range"));
}

TEST_F(DownloadTest, FileNameFromTheAnswer) {
  const int64_t id = cloud.add_file(0, "info name.txt", "abc");
  struct Case {
    const char* label;
    // No value keeps the header the fake builds itself; an empty text stands for an answer without
    // the header.
    std::optional<std::string> disposition;
    bool lower_case;
    // Escapes are decoded first, and then only the part behind the last slash is kept, so a name
    // from the service cannot carry a path: ..%2F..%2Fevil.txt gives evil.txt. Where nothing
    // usable remains, as with sub%2F or a bare "..", the expected name is empty.
    std::string expected;
  } cases[] = {
      {"encoded", std::nullopt, false, "info name.txt"},
      {"lower-case header", std::nullopt, true, "info name.txt"},
      {"plus stays", std::string("attachment; filename=\"a+b%2Bc.txt\""), false, "a+b+c.txt"},
      {"no header", std::string(""), false, ""},
      {"no quoted name", std::string("attachment; filename=bare.txt"), false, ""},
      {"path in name", std::string("attachment; filename=\"..%2F..%2Fevil.txt\""), false, "evil.txt"},
      {"dot dot", std::string("attachment; filename=\"..\""), false, ""},
      {"slash only", std::string("attachment; filename=\"sub%2F\""), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cloud.set_content_disposition(c.disposition);
    cloud.set_lower_case_headers(c.lower_case);
    const Result r = download(id, 3, "");
    // An answer without a usable name is still a successful download; finding another name is up
    // to the caller.
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.name, c.expected);
    EXPECT_EQ(r.bytes, "abc");
  }
}

TEST_F(DownloadTest, RequestClassChangesAtFiveMebibytesLeft) {
  // A gate holds every download answer; the number let through at once shows the class:
  // 15 for small downloads, 5 for large ones.
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  cloud.server().track_concurrency("/api/v1/file/download");
  cloud.server().on("GET", "/api/v1/file/download/\\d+", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock<std::mutex> lock(mutex);
    // Bounded, so a failed assertion never leaves the server's threads waiting for ever.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return open; });
    res.set_content("x", "application/octet-stream");
  });
  struct Case {
    // The class depends on what is left and not on this total: in the third case 5242890 minus the
    // 10 bytes present gives 5242880, so the download is small although the file is over the
    // bound.
    int64_t total;
    std::string present;
    int expected_at_once;
  } cases[] = {
      {5242880, "", 6},            // exactly 5242880 left: small
      {5242881, "", 5},            // one more: large
      {5242880 + 10, "0123456789", 6},  // left counted from the file's size: small
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The previous case left the gate open.
      open = false;
    }
    // The peak is kept by the server, so without a reset a case could read the value of the one
    // before.
    cloud.server().reset_concurrency();
    cloud.server().clear_requests();
    std::vector<std::unique_ptr<Answer>> answers;
    std::vector<std::shared_ptr<FileStream>> files;
    // Six calls are enough to tell the classes apart: a limit of 15 lets all of them through, a
    // limit of 5 leaves one waiting.
    for (int i = 0; i < 6; ++i) {
      const auto name = "gate" + std::to_string(++count_);
      dir.write(name, c.present);
      files.push_back(open_file(dir.path() / name, "ab+"));
      answers.push_back(std::make_unique<Answer>());
      // Queuing may block while the class's queue is full: queue from a task.
      pplx::create_task([this, &c, file = files.back(), cb = answers.back()->download()] {
        client->download_file(1, c.total, "", {}, file, [](bool, int64_t) {}, none, cb);
      });
    }
    // Either class gets this far; what happens to the sixth request decides.
    ASSERT_TRUE(wait_until([&] { return cloud.server().in_flight("/api/v1/file/download") >= 5; }));
    if (c.expected_at_once == 6) {
      EXPECT_TRUE(wait_until([&] { return cloud.server().in_flight("/api/v1/file/download") == 6; }));
    } else {
      // Nothing more may start while the five are held.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(cloud.server().in_flight("/api/v1/file/download"), 5);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      open = true;
    }
    cv.notify_all();
    for (auto& a : answers) ASSERT_TRUE(a->wait());
    // The peak would also show a sixth request that slipped in between two looks at the current
    // number.
    EXPECT_EQ(cloud.server().max_concurrency("/api/v1/file/download"), c.expected_at_once);
  }
}

// ------------------------------------------------------------------------------ retries

struct RetryCase {
  std::string label;
  std::string path;  // pattern of the failing path
  int status;
  std::string body;
  // Counts all requests, the first included: 6 is one attempt and five retries, 1 means that the
  // error is final.
  std::size_t attempts;
  std::function<void(ClientTest&, Answer&, const std::filesystem::path& dir)> call;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.label; }

// Has no members of its own; it joins the running client with a row of the table.
class RetryTest : public ClientTest, public ::testing::WithParamInterface<RetryCase> {};

const std::string kExpired = R"({"error":"auth_token_expired"})";
const std::string kSystem = R"({"error":"system_error"})";
const std::string kPipe = R"({"error":"Pipe closed"})";
const std::string kArchive = R"({"error":"exceed_enterprise_archive_unfreeze_limit"})";

Http_client::MultiUploadTuple tuple_for(ClientTest& t) {
  return {t.cloud.upload_server(), "UPID", "TOKEN", "CK"};
}

std::vector<RetryCase> retry_cases() {
  // Most of the calls have no use for the directory and take it as a generic parameter; only
  // `down` and `direct` need a file from it.
  auto folder_info = [](ClientTest& t, Answer& a, const auto&) { t.client->get_folder_info(0, "", t.none, {}, a.rest()); };
  auto fast = [](ClientTest& t, Answer& a, const auto&) { t.client->try_fast_upload(0, 1, 0, "n", "s", "", t.none, a.rest()); };
  auto start = [](ClientTest& t, Answer& a, const auto&) {
    t.client->start_multi_upload(0, 1, 0, 0, 0, 0, "n", "s", "", "", t.none, a.rest());
  };
  auto exist = [](ClientTest& t, Answer& a, const auto&) { t.client->check_file_exist(0, "s", "n", t.none, a.rest()); };
  auto token = [](ClientTest& t, Answer& a, const auto&) { t.client->get_upload_token("U", 0, t.none, a.rest()); };
  auto block = [](ClientTest& t, Answer& a, const auto&) {
    t.client->upload_block(tuple_for(t), 1, "s", {'a', 'b'}, [](bool, int64_t) {}, t.none, a.rest());
  };
  auto folder = [](ClientTest& t, Answer& a, const auto&) { t.client->create_folder("F", 0, 0, 0, 0, t.none, a.rest()); };
  auto archive = [](ClientTest& t, Answer& a, const auto&) { t.client->check_archive_expired(1, "", t.none, a.rest()); };
  auto down = [](ClientTest& t, Answer& a, const std::filesystem::path& dir) {
    // Emptied on opening, so all 10 bytes are still to be fetched and each attempt asks for the
    // same thing.
    auto file = open_file(dir / "d.part", "wb+");
    t.client->download_file(5, 10, "", {}, file, [](bool, int64_t) {}, t.none, a.download());
  };
  auto direct = [](ClientTest& t, Answer& a, const std::filesystem::path& dir) {
    auto file = open_file(dir / "src.bin", "rb");
    t.client->direct_upload_file(10, t.cloud.host() + "/direct_upload/X", file, [](bool, int64_t) {}, t.none,
                                 a.rest());
  };
  auto parts = [](ClientTest& t, Answer& a, const auto&) { t.client->get_multi_upload_parts(tuple_for(t), t.none, a.rest()); };
  auto finish = [](ClientTest& t, Answer& a, const auto&) {
    t.client->finish_multi_upload(tuple_for(t), json::array(), "n", "s", 0, t.none, a.rest());
  };
  auto bulk = [](ClientTest& t, Answer& a, const auto&) { t.client->get_bulk_synced_info({1}, {}, "k", t.none, {}, a.rest()); };

  const std::string info = "/api/v1/folder/info/0";
  // The rows pin down the retry policy of each operation, because the same error is handled
  // differently from one to the next. A system_error is tried six times by start_multi_upload but
  // once by try_fast_upload and create_folder. An expired token is retried for folder information
  // but not for get_upload_token. The archive error is retried by create_folder and final for a
  // block.
  return {
      {"info_network", info, 502, "", 6, folder_info},
      {"info_expired", info, 401, kExpired, 6, folder_info},
      {"info_system", info, 400, kSystem, 1, folder_info},
      {"bulk_network", "/api/v1/folder/bulk_synced_info", 500, "", 6, bulk},
      {"fast_network", "/api/v1/file/try_fast_upload", 500, "", 6, fast},
      {"fast_system", "/api/v1/file/try_fast_upload", 400, kSystem, 1, fast},
      {"start_system", "/api/v1/file/start_multi_upload", 400, kSystem, 6, start},
      {"start_expired", "/api/v1/file/start_multi_upload", 401, kExpired, 6, start},
      {"exist_network", "/api/v1/file/is_file_exist", 500, "", 6, exist},
      {"exist_expired", "/api/v1/file/is_file_exist", 401, kExpired, 1, exist},
      {"token_expired", "/api/v1/file/get_upload_token", 401, kExpired, 1, token},
      {"parts_expired", "/upload_server/get_uploads", 401, kExpired, 6, parts},
      {"block_pipe", "/upload_server/multi_upload", 400, kPipe, 6, block},
      {"block_system", "/upload_server/multi_upload", 400, kSystem, 6, block},
      {"block_archive", "/upload_server/multi_upload", 400, kArchive, 1, block},
      {"finish_system", "/upload_server/finish_upload", 400, kSystem, 1, finish},
      {"direct_pipe", "/direct_upload/X", 400, kPipe, 6, direct},
      {"direct_system", "/direct_upload/X", 400, kSystem, 6, direct},
      {"folder_archive", "/api/v1/folder/create", 400, kArchive, 6, folder},
      {"folder_system", "/api/v1/folder/create", 400, kSystem, 1, folder},
      {"archive_network", "/api/v1/archive/check_status", 500, "", 1, archive},
      {"download_400", "/api/v1/file/download/5", 400, R"({"error":"x","status_code":400})", 6, down},
      {"download_denied", "/api/v1/file/download/5", 400,
       R"({"error":"resource_access_denied","status_code":400})", 1, down},
      {"download_network", "/api/v1/file/download/5", 500, "", 6, down},
  };
}

TEST_P(RetryTest, AttemptsCountedAtTheService) {
  const RetryCase& c = GetParam();
  TempDir dir;
  dir.write("src.bin", "0123456789");
  // The path fails without end, so the count stops only where the client gives up by itself.
  cloud.server().fail_with(c.path, c.status, c.body, FakeServer::kForever);
  Answer answer;
  c.call(*this, answer, dir.path());
  // Longer than the usual 30 seconds, because six attempts with the pauses between them have to
  // fit in.
  ASSERT_TRUE(answer.wait(std::chrono::seconds(60)));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(cloud.server().count(c.path), c.attempts);
  const auto recorded = cloud.server().requests(c.path);
  for (std::size_t i = 1; i < recorded.size(); ++i) {
    // Retries have to keep a distance. Arrival times at the service are compared, so the pause is
    // seen from outside and not taken from the client's own account.
    EXPECT_GE(recorded[i].received - recorded[i - 1].received, std::chrono::milliseconds(190));
  }
}

// The labels become test names as they are, so they may contain only letters, digits and
// underscores, and no two may be the same.
INSTANTIATE_TEST_SUITE_P(PerOperation, RetryTest, ::testing::ValuesIn(retry_cases()),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.label; });

// ------------------------------------------------------------------------------ uploads

TEST_F(ClientTest, DirectUploadLeavesTheExactFile) {
  TempDir dir;
  const std::string content = pattern_bytes(70000, 11);
  dir.write("d.bin", content);
  const int64_t folder = cloud.add_folder(0, "target");

  Answer start;
  // The upload takes two steps: this call announces name, size and hash, and its answer names the
  // address that takes the bytes.
  client->start_multi_upload(folder, static_cast<int64_t>(content.size()), 0, 0, 0, 0, "direct.bin",
                             FakeCloud::sha1_hex(content), "", "", none, start.rest());
  ASSERT_TRUE(start.wait());
  ASSERT_TRUE(start.ok) << start.error_text();
  // The default of true makes a missing field fail here, instead of passing for a direct upload.
  ASSERT_FALSE(start.body.value("multi", true));

  auto file = open_file(dir / "d.bin", "rb");
  std::mutex mutex;
  int64_t counted = 0;
  Answer upload;
  client->direct_upload_file(static_cast<int64_t>(content.size()), start.body["upload_url"], file,
                             [&](bool restart, int64_t n) {
                               // Progress calls may come from another thread while the upload
                               // runs, so the test takes the same lock when it reads the total.
                               std::lock_guard<std::mutex> lock(mutex);
                               counted = restart ? n : counted + n;
                             },
                             none, upload.rest());
  ASSERT_TRUE(upload.wait());
  ASSERT_TRUE(upload.ok) << upload.error_text();
  // Reads the file from the fake's own model, under the id the upload returned, so the check does
  // not depend on a second client call.
  const auto stored = cloud.file(upload.body["id"].get<int64_t>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "direct.bin");
  EXPECT_EQ(stored->parent_id, folder);
  EXPECT_TRUE(stored->bytes == content);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(counted, static_cast<int64_t>(content.size()));
}

TEST_F(ClientTest, MultipartUploadLeavesTheExactFile) {
  // Blocks of 1 MiB (streamed to libcurl) and a short last block.
  const std::string content = pattern_bytes(2 * 1048576 + 12345, 13);
  // Multipart sessions start above a size the service chooses; 1 puts this file well over it.
  cloud.set_multi_threshold(1);
  cloud.set_block_size(1048576);
  const int64_t folder = cloud.add_folder(0, "target");

  Answer start;
  client->start_multi_upload(folder, static_cast<int64_t>(content.size()), 0, 0, 0, 0, "multi.bin",
                             FakeCloud::sha1_hex(content), "", "", none, start.rest());
  ASSERT_TRUE(start.wait());
  ASSERT_TRUE(start.ok) << start.error_text();
  // The default is false here, so that a missing field fails instead of passing for a multipart
  // session.
  ASSERT_TRUE(start.body.value("multi", false));
  const Http_client::MultiUploadTuple session{start.body["upload_server"], start.body["upload_id"],
                                              start.body["upload_token"], start.body["checksum"]};
  // The size of the pieces is dictated by the service's answer, so the test cuts by this value and
  // not by the one it set up.
  const int64_t block_size = start.body["block_size"];

  Answer parts;
  client->get_multi_upload_parts(session, none, parts.rest());
  ASSERT_TRUE(parts.wait());
  ASSERT_TRUE(parts.ok) << parts.error_text();
  // A new session has no parts yet. After an interruption this list would tell which blocks can be
  // skipped.
  EXPECT_TRUE(parts.body["upload_parts"].empty());

  std::vector<std::unique_ptr<Answer>> blocks;
  int64_t index = 1;
  // The block index starts at 1 while the offset starts at 0. For 2109497 bytes the offsets are 0,
  // 1048576 and 2097152, and substr shortens the last piece to the 12345 bytes that remain.
  for (std::size_t at = 0; at < content.size(); at += static_cast<std::size_t>(block_size), ++index) {
    const std::string bytes = content.substr(at, static_cast<std::size_t>(block_size));
    blocks.push_back(std::make_unique<Answer>());
    // The blocks are queued without waiting for one another, so they may arrive in any order; the
    // index in the request says where each belongs.
    client->upload_block(session, index, FakeCloud::sha1_hex(bytes), std::vector<char>(bytes.begin(), bytes.end()),
                         [](bool, int64_t) {}, none, blocks.back()->rest());
  }
  json upload_parts = json::array();
  // Answers are gathered in block order, whatever order they finished in, so the list for the
  // final call matches the file.
  for (auto& b : blocks) {
    ASSERT_TRUE(b->wait());
    ASSERT_TRUE(b->ok) << b->error_text();
    upload_parts.push_back(b->body["upload_part"]);
  }
  // Two full blocks and the short one.
  ASSERT_EQ(upload_parts.size(), 3u);
  for (const auto& r : cloud.server().requests("/upload_server/multi_upload")) {
    // libcurl can announce a large body with "Expect: 100-continue" and wait for a go-ahead first;
    // blocks have to go out without that step.
    EXPECT_FALSE(r.has_header("Expect"));
  }

  Answer finish;
  // Until this call the service holds loose blocks. The part list, together with the hash of the
  // whole content, turns them into a file in the target folder.
  client->finish_multi_upload(session, upload_parts, "multi.bin", FakeCloud::sha1_hex(content), folder, none,
                              finish.rest());
  ASSERT_TRUE(finish.wait());
  ASSERT_TRUE(finish.ok) << finish.error_text();
  const auto stored = cloud.file(finish.body["id"].get<int64_t>());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "multi.bin");
  EXPECT_EQ(stored->parent_id, folder);
  // Comparing all bytes would reveal blocks joined in the wrong order, which the name and the
  // folder cannot show.
  EXPECT_TRUE(stored->bytes == content);
}

TEST_F(ClientTest, NonJsonAnswerToADirectUploadIsAServerError) {
  TempDir dir;
  dir.write("x.bin", "abc");
  cloud.server().on("POST", "/direct_upload/.+", [](const httplib::Request&, httplib::Response& res) {
    // The status stays at the successful default, so only the body gives the failure away.
    res.set_content("<html>ok</html>", "text/html");
  });
  Answer upload;
  client->direct_upload_file(3, cloud.host() + "/direct_upload/Z", open_file(dir / "x.bin", "rb"),
                             [](bool, int64_t) {}, none, upload.rest());
  ASSERT_TRUE(upload.wait());
  EXPECT_FALSE(upload.ok);
  EXPECT_TRUE(upload.body.is_null());
  EXPECT_EQ(upload.error_type(), server_error);
  // The original text is kept inside the error, where it helps to find out who gave the answer.
  EXPECT_EQ(json::parse(upload.error_text())["response"]["raw_response"], "<html>ok</html>");
}

TEST_F(ClientTest, AnswersOverTheMemoryBoundEndWithAClearError) {
  // One byte over the bound is the smallest answer that must be refused. Both handlers share this
  // one copy of the large text.
  const auto huge = std::make_shared<const std::string>(kMaxAnswerBytes + 1, 'x');
  // The bound has to hold for error bodies as well as for successful answers.
  for (const int status : {200, 404}) {
    SCOPED_TRACE(status);
    const std::string path = "/huge/" + std::to_string(status);
    cloud.server().on("GET", path, [huge, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(*huge, "text/plain");
    });
    Answer answer;
    client->get_restful(cloud.host() + path, {}, {}, none, {}, answer.rest(), Request_type(4));
    ASSERT_TRUE(answer.wait(std::chrono::seconds(60)));
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error_type(), server_error);
    // The text names the reason, since the type server_error alone would look like a refusal by
    // the service.
    EXPECT_NE(answer.error_text().find(kAnswerTooLargeError), std::string::npos) << answer.error_text();
  }
}

// ------------------------------------------------------------------------------ bulk listings

TEST_F(ClientTest, BulkListingSecureTokenCoversExactlyItsIds) {
  // The tree is small but nested: folder `a` holds 1.txt and folder `b`, which holds 2.txt.
  const int64_t a = cloud.add_folder(0, "a");
  const int64_t b = cloud.add_folder(a, "b");
  const int64_t f1 = cloud.add_file(a, "1.txt", "1");
  const int64_t f2 = cloud.add_file(b, "2.txt", "22");

  Answer children;
  client->get_children_ids(a, "", none, {}, children.rest());
  ASSERT_TRUE(children.wait());
  ASSERT_TRUE(children.ok) << children.error_text();
  const std::string key = children.body["secure_token"];
  // The listing reaches through all levels: 2.txt appears although it lies in `b`. The folder
  // asked about is not part of its own list.
  EXPECT_EQ(children.body["folders"], json::array({b}));
  EXPECT_EQ(children.body["files"], json::array({f1, f2}));

  struct Case {
    const char* label;
    std::vector<int64_t> folders, files;
    // The exact text the token must be a hash of. Where one kind of id is missing its place stays
    // empty but both spaces remain, so the input for files only begins with a space. The ids keep
    // the order in which they were passed, as {b, a} shows.
    std::string input;
  } cases[] = {
      {"folders only", {b, a}, {}, std::to_string(b) + "," + std::to_string(a) + " " + key + " "},
      {"files only", {}, {f1, f2}, " " + key + " " + std::to_string(f1) + "," + std::to_string(f2)},
      {"both", {b}, {f2}, std::to_string(b) + " " + key + " " + std::to_string(f2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cloud.server().clear_requests();
    Answer bulk;
    client->get_bulk_synced_info(c.folders, c.files, key, none, {}, bulk.rest());
    ASSERT_TRUE(bulk.wait());
    EXPECT_TRUE(bulk.ok) << bulk.error_text();
    const auto recorded = cloud.server().requests("/api/v1/folder/bulk_synced_info");
    ASSERT_EQ(recorded.size(), 1u);
    // Recomputed from the input text, so a wrong separator or order shows up here even if the fake
    // accepted the token.
    EXPECT_EQ(json::parse(recorded[0].body)["secure_token"], FakeCloud::md5_hex(c.input));
    // One entry has to come back for each id asked for.
    EXPECT_EQ(bulk.body["folders"].size(), c.folders.size());
    EXPECT_EQ(bulk.body["files"].size(), c.files.size());
  }
  // A token for other ids is refused by the service.
  Answer wrong;
  // The client builds a token from whatever key it is given and cannot tell that this one is
  // wrong, so the refusal has to come back as a failed answer.
  client->get_bulk_synced_info({a}, {}, "not-the-key", none, {}, wrong.rest());
  ASSERT_TRUE(wrong.wait());
  EXPECT_FALSE(wrong.ok);
}

}  // namespace
}  // namespace tidewell::test
