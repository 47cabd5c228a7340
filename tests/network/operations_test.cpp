/*
 * Drives ApiAdaptor against local test servers and compares what it puts on the wire, and what it
 * makes of the answers, with exact expected values. The fixture's FakeServer answers GET and POST
 * on any path with a small JSON object and records each request, so a test calls an operation and
 * then reads the recording back. Transfers also get a callback that collects (restart, bytes)
 * pairs, which are checked against the bytes moved. One download test uses RawServer instead,
 * because it needs a server that ignores a range request.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>

#include "api/limits.h"
#include "error/error.h"
#include "filesystem/filesystem.h"
#include "network/network/api_adaptor.h"
#include "network/no_token.h"
#include "network/raw_server.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace tidewell {
namespace {

using json = nlohmann::json;
using test::FakeServer;
using test::no_token;
using test::TempDir;

// Builds the expected "secure_token" of the bulk_synced_info rows independently of the adaptor.
// MD5 gives 16 bytes and each becomes two digits, so the result has 32 characters; the zero
// padding matters, as byte 0x0a must give "0a" and not "a".
std::string md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 32 input bytes that is 4 * 11 + 1 = 45.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned length does not count the NUL, so this cuts it off; 45 becomes 44 for 32 input
  // bytes. Without it a comparison with a header value would fail on the extra character.
  out.resize(n);
  return out;
}

// The server must be declared before the adaptor: members are initialised in declaration order,
// and the adaptor's initialiser asks the server for its URL. The reverse order of destruction also
// ends the adaptor while the server still exists.
class OperationsTest : public ::testing::Test {
 protected:
  OperationsTest() : adaptor(server.base_url(), "") {
    for (const char* method : {"GET", "POST"}) {
      // The pattern matches any path, so an operation with no route of its own still gets a JSON
      // answer it can parse. A test that needs another answer registers its own path in addition.
      server.on(method, ".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"ok":true})", "application/json");
      });
    }
  }

  FakeServer server;
  ApiAdaptor adaptor;
};

// One row per call, each checked for method, path, undecoded query, body and share link headers.
// Bodies are compared as text, so the expected JSON lists its keys alphabetically, the order in
// which nlohmann::json writes an object by default. To cover a new operation, add a row that makes
// exactly one request.
TEST_F(OperationsTest, RequestShapeOfEveryOperation) {
  const auto tok = no_token();
  const std::string up = server.base_url() + "/up";
  // The space in the token is deliberate: it makes the query encoding visible, as the rows below
  // expect "u+tok".
  const ApiAdaptor::MultiUploadTuple session{up, "uid", "u tok", "ck"};
  struct Row {
    std::string name;
    std::function<void()> call;
    std::string method;
    std::string path;
    std::string raw_query;
    std::optional<std::string> body;  // nullopt: no body expected
    // Set in the rows that pass a non-empty share link token, "sl"; the others check that the
    // share link headers are absent.
    bool share_link = false;
  };
  // Several rows come in pairs to show that a zero or empty optional argument is left out: version
  // id 0 gives only "version=3", while 5 adds "version_id=5"; the 42 of start_multi_upload becomes
  // a path segment, and 0 adds none. The token text of bulk_synced_info is folder ids, key and
  // file ids joined by single spaces, and the spaces stay when a list is empty: "1,2 key " and "
  // key 7,-3". The folder tree is given as 2, 1 and expected in serial number order.
  const std::vector<Row> rows = {
      {"get_file_info", [&] { adaptor.get_file_info(7, 0, 3, "", tok, {{"a", "1"}}); }, "GET", "/api/v1/file/info/7",
       "a=1&version=3", std::nullopt},
      {"get_file_info with version id and share link", [&] { adaptor.get_file_info(7, 5, 3, "sl", tok, {}); }, "GET",
       "/api/v1/file/info/7", "version_id=5&version=3", std::nullopt, true},
      {"get_upload_token", [&] { adaptor.get_upload_token("u1", 9, tok); }, "POST", "/api/v1/file/get_upload_token", "",
       R"({"folder_id":9,"upload_id":"u1"})"},
      {"start_multi_upload", [&] { adaptor.start_multi_upload(1, "f.txt", 10, "sha", 0, 0, 0, "", tok, ""); }, "POST",
       "/api/v1/file/start_multi_upload", "",
       R"({"file_name":"f.txt","file_size":10,"folder_id":1,"from_web":true,"remark":"","sha1":"sha"})"},
      {"start_multi_upload with every option",
       [&] { adaptor.start_multi_upload(1, "f.txt", 10, "sha", 42, 5, 6, "r", tok, "b"); }, "POST",
       "/api/v1/file/start_multi_upload/42", "",
       R"({"batch_id":"b","file_name":"f.txt","file_size":10,"folder_id":1,"from_process_id":5,"from_web":true,"group_id":6,"remark":"r","sha1":"sha"})"},
      {"get_multi_upload_parts", [&] { adaptor.get_multi_upload_parts(session, tok); }, "POST", "/up/get_uploads",
       "upload_id=uid&upload_token=u+tok&checksum=ck", "null"},
      {"try_fast_upload", [&] { adaptor.try_fast_upload(1, "f", 10, "sha", tok, ""); }, "POST",
       "/api/v1/file/try_fast_upload", "",
       R"({"file_name":"f","file_size":10,"folder_id":1,"from_web":true,"keep_both":true,"unencrypted_sha1":"sha"})"},
      {"try_fast_upload with batch", [&] { adaptor.try_fast_upload(1, "f", 10, "sha", tok, "b"); }, "POST",
       "/api/v1/file/try_fast_upload", "",
       R"({"batch_id":"b","file_name":"f","file_size":10,"folder_id":1,"from_web":true,"keep_both":true,"unencrypted_sha1":"sha"})"},
      {"finish_multi_upload", [&] { adaptor.finish_multi_upload(session, json::array({{{"id", 1}}}), "a b.txt", "sha", 77, tok); },
       "POST", "/up/finish_upload", "upload_id=uid&upload_token=u+tok&checksum=ck&filename=a+b.txt&target_folder_id=77",
       R"({"sha1":"sha","upload_parts":[{"id":1}]})"},
      {"get_folder_info", [&] { adaptor.get_folder_info(5, "", tok, {{"x", "y"}}); }, "GET", "/api/v1/folder/info/5",
       "x=y", std::nullopt},
      {"get_personal_root", [&] { adaptor.get_personal_root(tok); }, "GET", "/api/v1/folder/file_list/0",
       "folder_type=own", std::nullopt},
      {"get_file_list", [&] { adaptor.get_file_list(8, tok); }, "GET", "/api/v1/folder/file_list/8", "", std::nullopt},
      {"get_children_ids", [&] { adaptor.get_children_ids(3, "sl", tok, {}); }, "GET",
       "/api/v1/folder/get_children_ids/3", "", std::nullopt, true},
      {"get_bulk_synced_info", [&] { adaptor.get_bulk_synced_info({1, 2}, {}, "key", tok, {{"q", "1"}}); }, "POST",
       "/api/v1/folder/bulk_synced_info", "q=1",
       R"({"file_ids":[],"folder_ids":[1,2],"secure_token":")" + md5_hex("1,2 key ") + R"("})"},
      {"get_bulk_synced_info files only", [&] { adaptor.get_bulk_synced_info({}, {7, -3}, "key", tok, {}); }, "POST",
       "/api/v1/folder/bulk_synced_info", "",
       R"({"file_ids":[7,-3],"folder_ids":[],"secure_token":")" + md5_hex(" key 7,-3") + R"("})"},
      {"create_folder", [&] { adaptor.create_folder("n", 1, 2, 3, 0, tok); }, "POST", "/api/v1/folder/create", "",
       R"({"archive_id":3,"department_id":2,"from_web":true,"name":"n","parent_id":1})"},
      {"create_folder with group", [&] { adaptor.create_folder("n", 1, 2, 3, 4, tok); }, "POST",
       "/api/v1/folder/create", "",
       R"({"archive_id":3,"department_id":2,"from_web":true,"group_id":4,"name":"n","parent_id":1})"},
      {"create_folder_tree", [&] { adaptor.create_folder_tree(1, 2, 0, "t", {{2, "b"}, {1, "a"}}, true, tok); }, "POST",
       "/api/v1/folder/create_folder_tree", "",
       R"({"batch_create_end":true,"children":[{"name":"a","serial_number":1},{"name":"b","serial_number":2}],"department_id":2,"from_web":true,"parent_folder_id":1,"tree_no":"t"})"},
      {"get_item_archived", [&] { adaptor.get_item_archived(5, 9, "", tok); }, "GET",
       "/api/v1/review/get_item_archived", "review_item_id=9&review_id=5", std::nullopt},
      {"delete_item", [&] { adaptor.delete_item({"a", "b"}, tok); }, "POST", "/api/v1/item/delete", "",
       R"({"items":["a","b"]})"},
      {"check_file_exist", [&] { adaptor.check_file_exist(12, "sha", "f", tok); }, "POST", "/api/v1/file/is_file_exist",
       "", R"({"file_name":"f","folder_id":"12","sha1":"sha"})"},
      {"refresh_auth_token", [&] { adaptor.refresh_auth_token("rt", tok); }, "POST",
       "/api/v1/user/refresh_auth_token", "", R"({"refresh_token":"rt"})"},
      {"check_archive_expired", [&] { adaptor.check_archive_expired(42, "", tok); }, "GET",
       "/api/v1/archive/check_status", "archive_id=42", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the requests of the previous row, so that the count below covers this call alone.
    server.clear_requests();
    ASSERT_NO_THROW(row.call());
    const auto sent = server.requests();
    // Also guards the access to sent[0]. A failed ASSERT leaves the whole test, so the rows after
    // it are not run; the EXPECT checks further down let the loop go on.
    ASSERT_EQ(sent.size(), 1u);
    const auto& r = sent[0];
    EXPECT_EQ(r.method, row.method);
    EXPECT_EQ(r.path, row.path);
    // The undecoded query is compared, which pins the order of the parameters and their escaping
    // as well as their values.
    EXPECT_EQ(r.raw_query, row.raw_query);
    // A row without arguments to send may still expect a body: get_multi_upload_parts posts the
    // text "null", the JSON form of an empty value, and it must carry the JSON content type too.
    if (row.body) {
      EXPECT_EQ(r.body, *row.body);
      EXPECT_EQ(r.header("Content-Type"), "application/json");
    } else {
      EXPECT_EQ(r.body, "");
    }
    // Comparing with the flag checks both directions: the headers must be there for a share link
    // and must be missing without one.
    EXPECT_EQ(r.has_header("Share-Link-Token"), row.share_link);
    EXPECT_EQ(r.has_header("Share-Link-Verification-Code"), row.share_link);
  }
}

// An empty token must produce no header at all, not an empty one; the two calls differ only in
// that argument.
TEST_F(OperationsTest, AccountInfoCarriesItsOwnAuthTokenAfterTheCommonHeaders) {
  adaptor.get_account_info("", no_token());
  adaptor.get_account_info("tok", no_token());
  const auto sent = server.requests("/api/v1/user/account_info", "GET");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_FALSE(sent[0].has_header("auth-token"));
  EXPECT_EQ(sent[1].header("auth-token"), "tok");
}

// The callback is expected to get (true, 0) first and then (false, n) for each further piece,
// where n is the size of the piece and not a running total.
TEST_F(OperationsTest, UploadBlockStreamsTheBlockAndReportsFromZero) {
  std::vector<std::pair<bool, int64_t>> progress;
  const std::vector<char> block(100000, 'z');
  adaptor.upload_block({server.base_url() + "/up", "uid", "ut", "ck"}, 3, "bsha", block,
                       [&](bool restart, int64_t bytes) { progress.emplace_back(restart, bytes); }, no_token());
  // Needed before front(), which is undefined on an empty vector.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(true, int64_t{0}));
  int64_t sent_bytes = 0;
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_FALSE(progress[i].first);
    // Adding up the pieces keeps the test independent of how the transfer is split; only the total
    // of 100000 is fixed.
    sent_bytes += progress[i].second;
  }
  EXPECT_EQ(sent_bytes, 100000);
  const auto sent = server.requests("/up/multi_upload", "POST");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].raw_query, "upload_id=uid&upload_token=ut&checksum=ck&block_index=3&sha1=bsha");
  EXPECT_EQ(sent[0].body, std::string(block.begin(), block.end()));
  EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
  // libcurl can add "Expect: 100-continue" to an upload by itself and then waits for the server's
  // go-ahead before it sends the body, so the header has to be suppressed.
  EXPECT_FALSE(sent[0].has_header("Expect"));
}

// The length of the file already on disk decides what is asked for: an empty file gives a plain
// request, a file of 100 bytes gives "bytes=100-". In both cases the file must hold the complete
// content afterwards.
TEST_F(OperationsTest, DownloadResumesFromTheFileEnd) {
  // For a resumed download the full content is 104 bytes; the range starting at 100 leaves the
  // last four, "tail", to be sent.
  server.on("GET", "/api/v1/file/download/5", [](const httplib::Request& req, httplib::Response& res) {
    // The whole file; the server answers a "Range" request with the asked part (206) itself.
    res.set_content(req.has_header("Range") ? std::string(100, 'p') + "tail" : "hello", "application/octet-stream");
  });
  TempDir dir;
  struct Case {
    int64_t id;
    std::string present;
    // Empty when the request must carry no range.
    std::string range;
    std::string content;
    std::vector<std::pair<bool, int64_t>> progress;
  };
  // The first report has the restart flag set and gives the base to count from. With an empty file
  // that is the first piece itself, (true, 5). With 100 bytes present it is (true, 100), followed
  // by (false, 4) for the rest.
  const std::vector<Case> cases = {
      {5, "", "", "hello", {{true, 5}}},
      {5, std::string(100, 'p'), "bytes=100-", std::string(100, 'p') + "tail", {{true, 100}, {false, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "/" + std::to_string(c.present.size()));
    server.clear_requests();
    // The name includes the length of the present content because both cases use id 5 and would
    // otherwise share one file.
    const auto path = dir.write("f" + std::to_string(c.id) + "_" + std::to_string(c.present.size()), c.present);
    auto file = std::make_shared<FileStream>();
    // In stdio terms this mode keeps the existing content and writes at the end, which a resumed
    // download depends on; a truncating mode would lose the 100 bytes.
    ASSERT_TRUE(file->open(path, "ab+"));
    std::vector<std::pair<bool, int64_t>> progress;
    adaptor.download_file(c.id, "", {{"v", "1"}}, file,
                          [&](bool restart, int64_t bytes) { progress.emplace_back(restart, bytes); }, no_token());
    // Closing comes before the file is read back by path, so that no written bytes are still held
    // in a buffer.
    file->close();
    const auto sent = server.requests("/api/v1/file/download/" + std::to_string(c.id));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Range"), c.range);
    EXPECT_EQ(sent[0].raw_query, "v=1");
    EXPECT_EQ(TempDir::read(path), c.content);
    EXPECT_EQ(progress, c.progress);
  }
}

// The body is one byte over the limit. Both a success and an error status are tried, since the
// limit has to hold for error bodies as well.
TEST(Operations, AnswersOverTheMemoryBoundEndWithAClearError) {
  FakeServer server;
  // Shared, because the handlers of both statuses capture it; copying the pointer avoids copying
  // the large text.
  const auto huge = std::make_shared<const std::string>(kMaxAnswerBytes + 1, 'x');
  for (const int status : {200, 404}) {
    SCOPED_TRACE(status);
    const std::string path = "/huge/" + std::to_string(status);
    server.on("GET", path, [huge, status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(*huge, "text/plain");
    });
    ApiAdaptor adaptor(server.base_url(), "");
    ApiAdaptor::Request request;
    request.url = server.url(path);
    try {
      adaptor.get_restful(std::move(request), no_token());
      // Reached only if the call returns normally. An exception of a type other than ServerError
      // is not caught here and fails the test by itself.
      ADD_FAILURE() << "no error";
    } catch (const ServerError& e) {
      EXPECT_NE(std::string(e.what()).find(kAnswerTooLargeError), std::string::npos) << e.what();
    }
  }
}

// A 200 answer to a range request carries the file from its first byte. Appending it would leave
// 100 old bytes before "hello", so the file has to be emptied first and end up with just those
// five bytes.
TEST(Operations, DownloadAnsweredInFullStartsTheFileOver) {
  // A server that ignores "Range" and sends the whole file again.
  test::RawServer raw(test::RawServer::Action::reply, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  ApiAdaptor adaptor(raw.base_url(), "");
  TempDir dir;
  const auto path = dir.write("partial", std::string(100, 'p'));
  auto file = std::make_shared<FileStream>();
  ASSERT_TRUE(file->open(path, "ab+"));
  std::vector<std::pair<bool, int64_t>> progress;
  adaptor.download_file(6, "", {}, file, [&](bool restart, int64_t bytes) { progress.emplace_back(restart, bytes); },
                        no_token());
  file->close();
  ASSERT_EQ(raw.requests().size(), 1u);
  // The line breaks on both sides make this match a complete header line, including the missing
  // space after the colon, which a server that parses headers would hide.
  EXPECT_NE(raw.requests()[0].find("\r\nRange:bytes=100-\r\n"), std::string::npos);
  EXPECT_EQ(TempDir::read(path), "hello");
  // The second pair has the restart flag again: it tells the receiver to drop the 100 bytes
  // counted before and begin at 5.
  EXPECT_EQ(progress, (std::vector<std::pair<bool, int64_t>>{{true, 100}, {true, 5}}));
}

// The "fileTail" header carries the end of the file in base64, and the file itself travels as a
// single multipart part.
TEST_F(OperationsTest, DirectUploadSendsTheFileTailAndOneFormPart) {
  TempDir dir;
  const std::string content = "0123456789";
  const auto path = dir.write("small.bin", content);
  auto file = std::make_shared<FileStream>();
  ASSERT_TRUE(file->open(path, "rb"));
  std::vector<std::pair<bool, int64_t>> progress;
  const json answer = adaptor.direct_upload_file(server.url("/direct?sig=1"), file, 10,
                                                 [&](bool restart, int64_t bytes) { progress.emplace_back(restart, bytes); },
                                                 no_token());
  EXPECT_EQ(answer, (json{{"ok", true}}));
  const auto sent = server.requests("/direct", "POST");
  ASSERT_EQ(sent.size(), 1u);
  const std::string tail = sent[0].header("fileTail");
  EXPECT_EQ(tail.size(), 44u);
  // The file has 10 bytes, so 22 zero bytes follow them to fill 32; base64 turns 32 bytes into 44
  // characters.
  EXPECT_EQ(tail, base64(content + std::string(22, '\0')));
  EXPECT_FALSE(sent[0].has_header("Expect"));
  ASSERT_EQ(sent[0].parts.size(), 1u);
  EXPECT_EQ(sent[0].parts[0].name, "file");
  // The part has a fixed file name; the local name "small.bin" is not sent there.
  EXPECT_EQ(sent[0].parts[0].filename, "file");
  EXPECT_EQ(sent[0].parts[0].content_type, "application/octet-stream");
  EXPECT_EQ(sent[0].parts[0].content, content);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), std::make_pair(true, int64_t{0}));
}

}  // namespace
}  // namespace tidewell
