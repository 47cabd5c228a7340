// The service's REST operations of Http_client: one member per service call.
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "api/logging.h"
#include "api/text.h"
#include "filesystem/filesystem.h"
#include "http_client/src/http_client.h"

namespace tidewell {

namespace {

using nlohmann::json;

// The limit is 5 * 1024 * 1024 bytes. It is compared with the bytes still missing, not with the
// file's full size, so a resumed 100 MiB file that already has 96 MiB on disk counts as small.
constexpr int64_t kSmallDownloadBytes = 5242880;  // at most this many bytes left: small download

// Never destroyed, like every constant a pool thread may read while the exit handlers run.
const auto& kJsonContentType = *new std::pair<std::string, std::string>("Content-Type", "application/json");

std::string compact(const json& body) {
  // Members come out in ascending key order (nlohmann's object is an ordered map).
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The usual pair of retry checks: network failures and auth-token errors. Operations that need a
// wider or narrower set spell out their own list instead, so a change here reaches only the calls
// that use this helper.
std::vector<CheckTaskError> checks_na() {
  return {&Http_client::check_network_exception, &Http_client::is_auth_token_error};
}

// An address the service named (upload server, direct-upload address).
std::string upload_server_of(const Http_client::MultiUploadTuple& session) {
  return std::get<0>(session);
}

// Turns elements 1 to 3 of the session tuple into query parameters; element 0 is the server
// address, which upload_server_of picks out. The list is returned by value, so callers can append
// their own parameters after these three.
Queries session_queries(const Http_client::MultiUploadTuple& session) {
  return {{"upload_id", std::get<1>(session)},
          {"upload_token", std::get<2>(session)},
          {"checksum", std::get<3>(session)}};
}

// Keeps what follows the last "/" of a name the server sent; "", "." and ".." give "" (the
// caller then uses the name from the file information).
std::string safe_file_name(const std::string& name) {
  std::string base = name;
  const auto slash = base.find_last_of('/');
  // "a/b/c.txt" becomes "c.txt", and "dir/" becomes the empty string, which the next test handles.
  if (slash != std::string::npos) base = base.substr(slash + 1);
  // Tested after the cut, so a name such as "x/.." is caught as well as a plain "..".
  if (base.empty() || base == "." || base == "..") {
    // An empty input is simply an absent name and is not logged; only a name that had content and
    // lost it is.
    if (!name.empty()) LOG_ERROR("download file name not usable: {}", name);
    return std::string();
  }
  if (base != name) LOG_ERROR("download file name reduced to its last component: {}", base);
  return base;
}

// Turns a finished request into the three arguments of the download callback: success, error and
// file name. The name stays empty when the Content-Disposition header is absent, when no file name
// can be extracted from it, or when safe_file_name rejects it. An empty callback ends the function
// before anything is read.
void call_download_callback(const DonloadCompletCallback& callback,
                            const std::shared_ptr<EasyCurlWrapper>& request) {
  if (!callback) return;
  CurlError error = request->getErrorInfo();
  const std::string header_text = request->getRespHeader();
  std::string file_name;
  if (auto disposition = extract_header_value(header_text, "Content-Disposition")) {
    if (auto quoted = extract_filename_from_content_disposition(*disposition)) {
      // Decoding must come before the cut to the last component: "..%2Fa.txt" first becomes
      // "../a.txt" and then "a.txt". In the opposite order the encoded slash would go unnoticed
      // and end up in the result.
      file_name = safe_file_name(url_decode(*quoted));
    }
  }
  callback(request->isCompletedSucceed(), error, std::move(file_name));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Listings and information

void Http_client::get_item_archived(int64_t review_id, int64_t review_item_id,
                                    std::string share_token, pplx::cancellation_token token,
                                    GetMsgInfoCallback callback) {
  Headers headers;
  // An empty share token means the call is not made through a share link, so no share header is
  // added. The other operations that take a share token follow the same rule.
  if (!share_token.empty()) fill_share_link_header(headers, std::move(share_token));
  Queries queries = {{"review_item_id", std::to_string(review_item_id)},
                     {"review_id", std::to_string(review_id)}};
  get_restful(fmt::format("{}/api/v1/review/get_item_archived", host_), headers, queries,
              std::move(token), checks_na(), std::move(callback), Request_type::api_call);
}

// Builds on the caller's query list, which arrives by value, so the additions below do not show up
// in the caller's own copy.
void Http_client::get_file_info(int64_t file_id, int64_t version_id, int64_t version,
                                std::string share_token, pplx::cancellation_token token,
                                Queries queries, GetMsgInfoCallback callback) {
  Headers headers;
  if (!share_token.empty()) fill_share_link_header(headers, std::move(share_token));
  // Zero stands for "not given" for both version_id and version. Each is tested separately, so
  // either, both or neither may be sent.
  if (version_id != 0) queries.emplace_back("version_id", std::to_string(version_id));
  if (version != 0) queries.emplace_back("version", std::to_string(version));
  get_restful(fmt::format("{}/api/v1/file/info/{}", host_, file_id), headers, queries,
              std::move(token), checks_na(), std::move(callback), Request_type::api_call);
}

// The folder id goes into the path and the caller's queries are passed on unchanged; nothing is
// added to them here, unlike in get_file_info.
void Http_client::get_folder_info(int64_t folder_id, std::string share_token,
                                  pplx::cancellation_token token, Queries queries,
                                  GetMsgInfoCallback callback) {
  Headers headers;
  if (!share_token.empty()) fill_share_link_header(headers, std::move(share_token));
  get_restful(fmt::format("{}/api/v1/folder/info/{}", host_, folder_id), headers, queries,
              std::move(token), checks_na(), std::move(callback), Request_type::api_call);
}

void Http_client::get_children_ids(int64_t folder_id, std::string share_token,
                                   pplx::cancellation_token token, Queries queries,
                                   GetMsgInfoCallback callback) {
  Headers headers;
  if (!share_token.empty()) fill_share_link_header(headers, std::move(share_token));
  get_restful(fmt::format("{}/api/v1/folder/get_children_ids/{}", host_, folder_id), headers,
              queries, std::move(token), checks_na(), std::move(callback),
              Request_type::api_call);
}

// Posts two id lists together with a token computed over them and the key. The key itself is not a
// member of the body; it enters only through the digest.
void Http_client::get_bulk_synced_info(const std::vector<int64_t>& folder_ids,
                                       const std::vector<int64_t>& file_ids,
                                       const std::string& key, pplx::cancellation_token token,
                                       Queries queries, GetMsgInfoCallback callback) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_md5(), nullptr);
  // The digest covers, in this order, the folder ids, a space, the key, a space and the file ids.
  // Any change of order or separator gives a different token for the same input.
  update_md5_for_secure_token(folder_ids, context);
  EVP_DigestUpdate(context, " ", 1);
  EVP_DigestUpdate(context, key.data(), key.size());
  EVP_DigestUpdate(context, " ", 1);
  update_md5_for_secure_token(file_ids, context);
  // MD5 sets length to 16, while the buffer has room for the largest digest OpenSSL supports. Only
  // the first length bytes are converted below, giving 32 hex digits.
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);

  json body = json::object();
  body["folder_ids"] = folder_ids;
  body["file_ids"] = file_ids;
  body["secure_token"] = to_lower_hex(digest, length);
  // Queued in the large_download class rather than api_call, so it counts against the limit of the
  // big downloads and not against that of the ordinary calls.
  post_restful(fmt::format("{}/api/v1/folder/bulk_synced_info", host_), {kJsonContentType},
               queries, compact(body), std::move(token), checks_na(), std::move(callback),
               Request_type::large_download, ProgressCallback());
}

// ---------------------------------------------------------------------------------------------
// Download

void Http_client::download_file(int64_t file_id, int64_t total_size, std::string share_token,
                                Queries queries, std::shared_ptr<FileStream> file,
                                ProgressCallback progress, pplx::cancellation_token token,
                                DonloadCompletCallback callback) {
  auto request = std::make_shared<HttpRequest>();
  if (!share_token.empty()) fill_share_link_header(request->headers, std::move(share_token));

  // The size of what is already on disk decides everything below: finished, start over, resume or
  // fetch from the beginning. A failed tell gives a negative value and is treated as an empty
  // file.
  file->seek(0, SEEK_END);
  int64_t present = file->tell();
  if (present < 0) present = 0;

  // The test for present > 0 matters for files of size zero: with 0 bytes present and 0 expected,
  // the request is still sent.
  if (present > 0 && present == total_size) {
    // Already complete: nothing to ask the service for. The answer still comes later, on a
    // task of its own, like every other outcome.
    LOG_INFO("download [{} - ] already complete", present);
    // The progress callback is called without a test for emptiness, here and on the paths below,
    // so callers must pass a real function; the completion callback may be empty. The byte count
    // is reported before the task starts, so it is up to date when the completion callback runs.
    progress(true, present);
    pplx::create_task([callback = std::move(callback)]() {
      CurlError error(Error_type::no_error, "", "", false);
      if (callback) callback(true, error, std::string());
    }).then([](pplx::task<void> done) {
      try {
        // Calling get() rethrows whatever the completion callback threw, so that it is caught and
        // logged here. pplx treats a task exception that nobody observes as fatal to the process.
        done.get();
      } catch (const std::exception& e) {
        LOG_INFO("download completion failed: {}", e.what());
      } catch (...) {
        LOG_INFO("download completion failed");
      }
    });
    return;
  }
  if (present > total_size) {
    // Longer than the file: start over (the whole answer replaces the file's content).
    LOG_INFO("download [{} - ] longer than {}, starting over", present, total_size);
    // With present back at 0, no Range header is added and the whole size counts when the request
    // class is chosen.
    present = 0;
    progress(true, 0);
  }
  if (present > 0) {
    LOG_INFO("download [{} - ]", present);
    progress(true, present);
    // Byte offsets start at 0, so the number of bytes present is also the offset of the first
    // missing one. With 4000000 bytes on disk the header is "bytes=4000000-", which asks for
    // everything from there to the end.
    request->headers.emplace_back("Range", fmt::format("bytes={}-", present));
  }
  request->url = fmt::format("{}/api/v1/file/download/{}", host_, file_id);
  request->queries = std::move(queries);

  auto response = std::make_shared<HttpResponse>();
  // The headers are collected apart from the content because the completion step looks up
  // Content-Disposition in them, while the content itself goes to the file stream.
  response->header_body = std::make_shared<NormalHttpResponseBody>();
  response->body = std::make_shared<FileHttpResponseBody>(file, progress);

  auto easy = std::make_shared<EasyCurlWrapper>(request, response, token, HttpMethod::GET, proxy_);
  easy->set_https_only(https_only_for(request->url));
  // A retry asks again for exactly the bytes the file still lacks.
  easy->setDownloadTotal(total_size);
  // Adds is_resource_access_denied to the usual pair; no other operation here uses that check.
  easy->SetTaskErrorCheckList({&Http_client::check_network_exception,
                               &Http_client::is_auth_token_error,
                               &Http_client::is_resource_access_denied});
  // The finished wrapper arrives as an argument and is deliberately not captured: a wrapper
  // holding a callback that in turn holds the wrapper would never be freed.
  easy->SetRequestCompletedCb(
      [callback = std::move(callback)](std::shared_ptr<EasyCurlWrapper> finished) {
        call_download_callback(callback, finished);
      });
  // Of 10000000 bytes with 4000000 present, 6000000 are left and the download is large; with
  // 5000000 present, 5000000 are left and it is small. Exactly 5242880 bytes left is still small.
  const Request_type type = total_size - present <= kSmallDownloadBytes
                                ? Request_type::small_download
                                : Request_type::large_download;
  net_manager_->add_request(type, easy);
}

// ---------------------------------------------------------------------------------------------
// Uploads

void Http_client::try_fast_upload(int64_t folder_id, int64_t file_size, int64_t group_id,
                                  const std::string& file_name, const std::string& sha1,
                                  const std::string& batch_id, RequestStop stop,
                                  GetMsgInfoCallback callback) {
  // Sends only the file's description, its name, size and SHA-1, and none of its content.
  json body = {{"from_web", true},        {"folder_id", folder_id},
               {"file_name", file_name},  {"file_size", file_size},
               {"keep_both", true},       {"unencrypted_sha1", sha1},
               {"group_id", group_id}};
  if (!batch_id.empty()) body["batch_id"] = batch_id;
  const std::string text = compact(body);
  // The log gets the output of json_for_log, not the text that is sent, so the two may differ.
  LOG_INFO("try_fast_upload json_body:{}", json_for_log(body));
  post_restful(fmt::format("{}/api/v1/file/try_fast_upload", host_), {kJsonContentType}, {},
               text, std::move(stop), checks_na(), std::move(callback), Request_type::api_call,
               ProgressCallback());
}

void Http_client::start_multi_upload(int64_t folder_id, int64_t file_size, int64_t file_id,
                                     int64_t process_id, int64_t group_id, int64_t enterprise_id,
                                     const std::string& file_name, const std::string& sha1,
                                     const std::string& remark, const std::string& batch_id,
                                     pplx::cancellation_token token,
                                     GetMsgInfoCallback callback) {
  std::string url = fmt::format("{}/api/v1/file/start_multi_upload", host_);
  // A nonzero file_id becomes one more path segment: 42 gives ".../start_multi_upload/42", while 0
  // leaves the address as it is.
  if (file_id != 0) url += fmt::format("/{}", file_id);
  json body = {{"from_web", true},      {"folder_id", folder_id}, {"file_name", file_name},
               {"file_size", file_size}, {"sha1", sha1},          {"remark", remark}};
  // Here zero or empty means "not given" and the member is left out. The folder_id above has no
  // such rule and is sent even when it is 0.
  if (process_id != 0) body["from_process_id"] = process_id;
  if (group_id != 0) body["group_id"] = group_id;
  if (enterprise_id != 0) body["enterprise_id"] = enterprise_id;
  if (!batch_id.empty()) body["batch_id"] = batch_id;
  // Beyond the usual pair, failures that is_retryable_system_error accepts may be retried too.
  post_restful(url, {kJsonContentType}, {}, compact(body), std::move(token),
               {&Http_client::check_network_exception, &Http_client::is_auth_token_error,
                &Http_client::is_retryable_system_error},
               std::move(callback), Request_type::api_call, ProgressCallback());
}

void Http_client::check_file_exist(int64_t folder_id, const std::string& sha1,
                                   const std::string& file_name, pplx::cancellation_token token,
                                   GetMsgInfoCallback callback) {
  // The folder id is sent as a JSON string, "42" rather than 42, unlike in the other bodies built
  // here, which carry it as a number.
  const json body = {
      {"folder_id", std::to_string(folder_id)}, {"sha1", sha1}, {"file_name", file_name}};
  // Only the network check is listed, so an auth-token error does not qualify for a retry through
  // this list. The same holds for get_upload_token and delete_item.
  post_restful(fmt::format("{}/api/v1/file/is_file_exist", host_), {kJsonContentType}, {},
               compact(body), std::move(token), {&Http_client::check_network_exception},
               std::move(callback), Request_type::api_call, ProgressCallback());
}

void Http_client::get_upload_token(const std::string& upload_id, int64_t folder_id,
                                   pplx::cancellation_token token, GetMsgInfoCallback callback) {
  const json body = {{"upload_id", upload_id}, {"folder_id", folder_id}};
  post_restful(fmt::format("{}/api/v1/file/get_upload_token", host_), {kJsonContentType}, {},
               compact(body), std::move(token), {&Http_client::check_network_exception},
               std::move(callback), Request_type::api_call, ProgressCallback());
}

void Http_client::get_multi_upload_parts(const MultiUploadTuple& session,
                                         pplx::cancellation_token token,
                                         GetMsgInfoCallback callback) {
  // Goes to the server named in the session, not to host_. The session travels entirely in the
  // query, so the POST body is empty.
  post_restful(fmt::format("{}/get_uploads", upload_server_of(session)), {kJsonContentType},
               session_queries(session), std::string(), std::move(token), checks_na(),
               std::move(callback), Request_type::api_call, ProgressCallback());
}

// Sends one block of a multipart upload to the session's server. The block is taken by value and
// moved into the request, so a caller that moves it in avoids copying the bytes.
void Http_client::upload_block(const MultiUploadTuple& session, int64_t block_index,
                               const std::string& block_sha1, std::vector<char> block,
                               ProgressCallback progress, pplx::cancellation_token token,
                               GetMsgInfoCallback callback) {
  // Restarts the caller's byte count for this block before anything is sent. It must stay ahead of
  // the request below, which moves the progress callback away.
  progress(true, 0);
  Queries queries = session_queries(session);
  queries.emplace_back("block_index", std::to_string(block_index));
  queries.emplace_back("sha1", block_sha1);
  // An empty Expect header keeps libcurl from sending "Expect: 100-continue", which could
  // otherwise make it pause before the body while waiting for the server's interim answer.
  const Headers headers = {{"Content-Type", "application/octet-stream"}, {"Expect", ""}};
  // The block's bytes become the request body as they are: no copy is made of them.
  request_raw(fmt::format("{}/multi_upload", upload_server_of(session)), headers, queries,
              std::move(block), std::move(token),
              {&Http_client::check_network_exception, &Http_client::is_auth_token_error,
               &Http_client::is_retryable_transfer_error, &Http_client::is_retryable_system_error},
              std::move(callback), Request_type::block_upload, std::move(progress), HttpMethod::POST);
}

void Http_client::finish_multi_upload(const MultiUploadTuple& session,
                                      const nlohmann::json& upload_parts,
                                      const std::string& file_name, const std::string& sha1,
                                      int64_t target_folder_id, RequestStop stop,
                                      GetMsgInfoCallback callback) {
  Queries queries = session_queries(session);
  // The file name and target folder join the session in the query, while the SHA-1 and the list of
  // parts go into the body. The parts are inserted as the JSON value the caller built, without any
  // check of their shape.
  queries.emplace_back("filename", file_name);
  queries.emplace_back("target_folder_id", std::to_string(target_folder_id));
  const json body = {{"sha1", sha1}, {"upload_parts", upload_parts}};
  post_restful(fmt::format("{}/finish_upload", upload_server_of(session)), {kJsonContentType},
               queries, compact(body), std::move(stop), checks_na(), std::move(callback),
               Request_type::api_call, ProgressCallback());
}

void Http_client::direct_upload_file(int64_t file_size, const std::string& upload_url,
                                     std::shared_ptr<FileStream> file, ProgressCallback progress,
                                     RequestStop stop,
                                     GetMsgInfoCallback callback) {
  // Like upload_block, this needs a progress callback that holds a function, since it is called
  // without a test.
  progress(true, 0);

  // The last 32 bytes of the file, zero-filled when it is shorter.
  char tail[32];
  // Clearing first gives the zero fill: a read shorter than 32 bytes leaves the rest of the buffer
  // untouched.
  std::memset(tail, 0, sizeof(tail));
  file->seek(0, SEEK_SET);
  // For a size of 100 the read starts at offset 68 and takes bytes 68 to 99. For a size of 10 the
  // difference is -22, so max gives 0; 10 bytes are read and 22 zeros follow.
  file->seek(std::max<int64_t>(0, file_size - 32), SEEK_SET);
  file->read(tail, 1, sizeof(tail));
  // The same stream is handed to the form data below, so it is put back to the beginning after the
  // tail has been read; otherwise its position would be left at the end of the file.
  file->seek(0, SEEK_SET);
  // The length is passed explicitly because the tail may contain zero bytes, at which a plain C
  // string would stop. Base64 turns the 32 bytes into 44 characters, padding included.
  const std::string file_tail = base64_encode(std::string(tail, sizeof(tail)));

  auto request = std::make_shared<HttpRequest>();
  request->url = upload_url;
  request->headers = {{"Expect", ""}, {"fileTail", file_tail}};
  request->mime_data = std::make_shared<MimeData>();
  // The stream is shared with the caller, not copied. Moving its position while the upload runs
  // would disturb what is sent.
  request->mime_data->file = file;
  request->mime_data->progress = progress;
  request->mime_data->size = file_size;

  auto response = std::make_shared<HttpResponse>();
  response->body = std::make_shared<NormalHttpResponseBody>();

  auto easy = std::make_shared<EasyCurlWrapper>(request, response, std::move(stop), HttpMethod::GET, proxy_);
  // Decided from the upload address, which comes from the caller and need not be on host_.
  easy->set_https_only(https_only_for(upload_url));
  easy->SetTaskErrorCheckList({&Http_client::check_network_exception,
                               &Http_client::is_auth_token_error,
                               &Http_client::is_retryable_transfer_error,
                               &Http_client::is_retryable_system_error});
  easy->SetRequestCompletedCb(
      [callback = std::move(callback)](std::shared_ptr<EasyCurlWrapper> finished) {
        detail::complete_rest_request(callback, finished, false);
      });
  net_manager_->add_request(Request_type::form_upload, easy);
}

// ---------------------------------------------------------------------------------------------
// Folders and items

void Http_client::create_folder(const std::string& name, int64_t parent_id,
                                int64_t department_id, int64_t archive_id, int64_t group_id,
                                RequestStop stop, GetMsgInfoCallback callback) {
  json body = {{"name", name},
               {"parent_id", parent_id},
               {"department_id", department_id},
               {"archive_id", archive_id},
               {"from_web", true}};
  // Only group_id is left out when zero; parent_id, department_id and archive_id are sent whatever
  // their value.
  if (group_id != 0) body["group_id"] = group_id;
  // Both folder-creating operations, this one and create_folder_tree, add is_archive_error to the
  // usual retry checks.
  post_restful(fmt::format("{}/api/v1/folder/create", host_), {kJsonContentType}, {},
               compact(body), std::move(stop),
               {&Http_client::check_network_exception, &Http_client::is_auth_token_error,
                &Http_client::is_archive_error},
               std::move(callback), Request_type::api_call, ProgressCallback());
}

void Http_client::check_archive_expired(int64_t archive_id, std::string share_token,
                                        pplx::cancellation_token token,
                                        GetMsgInfoCallback callback) {
  Headers headers;
  if (!share_token.empty()) fill_share_link_header(headers, std::move(share_token));
  // The list of retry checks is empty, so no check can declare a failure of this call retryable.
  get_restful(fmt::format("{}/api/v1/archive/check_status", host_), headers,
              {{"archive_id", std::to_string(archive_id)}}, std::move(token), {},
              std::move(callback), Request_type::api_call);
}

void Http_client::delete_item(std::vector<std::string> item_ids, pplx::cancellation_token token,
                              GetMsgInfoCallback callback) {
  // The ids become a JSON array of strings under "items"; an empty vector gives "items":[].
  const json body = {{"items", item_ids}};
  post_restful(fmt::format("{}/api/v1/item/delete", host_), {kJsonContentType}, {},
               compact(body), std::move(token), {&Http_client::check_network_exception},
               std::move(callback), Request_type::api_call, ProgressCallback());
}

void Http_client::batch_multi_upload(const std::vector<batch_file_info>& files,
                                     pplx::cancellation_token token,
                                     GetMsgInfoCallback callback) {
  // Created explicitly as an array so that an empty file list is sent as []; a default json value
  // would be sent as null.
  json body = json::array();
  for (const auto& f : files) {
    // One object per file, in the order of the input. The same hash fills both sha1 and
    // unencrypted_sha1, and the last three members are fixed values that do not depend on the
    // file.
    body.push_back({{"folder_id", f.server_parent_id},
                    {"file_name", f.file_name},
                    {"file_size", f.file_size},
                    {"enterprise_id", f.enterprise_id},
                    {"sha1", f.sha1},
                    {"unencrypted_sha1", f.sha1},
                    {"modified_at", 0},
                    {"need_mark_as_sync", false},
                    {"resolve_conflicts_strategy", 1}});
  }
  post_restful(fmt::format("{}/api/v1/file/batch_multi_upload", host_), {kJsonContentType}, {},
               compact(body), std::move(token), checks_na(), std::move(callback),
               Request_type::api_call, ProgressCallback());
}

void Http_client::create_folder_tree(int64_t parent_folder_id, int64_t department_id,
                                     int64_t group_id, const std::string& tree_no,
                                     const std::map<int64_t, std::string>& children,
                                     bool batch_end, RequestStop stop,
                                     GetMsgInfoCallback callback) {
  // An explicit array again, so that a batch without children sends [] and not null.
  json list = json::array();
  // The map is walked in ascending serial number, so {2: "b", 1: "a"} is listed with 1 first,
  // whatever order the caller inserted the entries in.
  for (const auto& [serial, name] : children) {
    list.push_back({{"serial_number", serial}, {"name", name}});
  }
  // The batch_create_end member is present in each request, as false or true, so the receiver does
  // not have to infer it from a missing member.
  json body = {{"parent_folder_id", parent_folder_id},
               {"department_id", department_id},
               {"tree_no", tree_no},
               {"from_web", true},
               {"children", list},
               {"batch_create_end", batch_end}};
  if (group_id != 0) body["group_id"] = group_id;
  post_restful(fmt::format("{}/api/v1/folder/create_folder_tree", host_), {kJsonContentType}, {},
               compact(body), std::move(stop),
               {&Http_client::check_network_exception, &Http_client::is_auth_token_error,
                &Http_client::is_archive_error},
               std::move(callback), Request_type::api_call, ProgressCallback());
}

}  // namespace tidewell
