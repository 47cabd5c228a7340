#pragma once
// Asynchronous client of the cloud service: every REST call and file transfer the transfer
// engine makes goes through one Http_client. Each operation builds its request, queues it
// with the request engine and returns; the outcome arrives on one of the engine's
// completion tasks through the operation's callback.
#include <openssl/evp.h>
#include <pplx/pplxtasks.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "api/hex.h"
#include "api/log_mask.h"
#include "api/share_link.h"
#include "filesystem/filesystem.h"
#include "http_client/src/easy_curl_wrapper.h"
#include "http_client/src/net_manager.h"

namespace tidewell {

// Completion of every REST operation: (ok, the parsed answer or null, the request's error).
using GetMsgInfoCallback = std::function<void(bool, nlohmann::json, CurlError&)>;
// Completion of a download: (ok, the request's error, the file name the server sent or "").
using DonloadCompletCallback = std::function<void(bool, CurlError&, std::string)>;

class Http_client : public std::enable_shared_from_this<Http_client> {
 public:
  // One multipart-upload session: upload server address, upload id, upload token, checksum.
  using MultiUploadTuple = std::tuple<std::string, std::string, std::string, std::string>;

  // One file of a batch upload.
  struct batch_file_info {
    int64_t server_parent_id = 0;
    int64_t file_size = 0;
    int64_t enterprise_id = 0;
    std::string file_name;
    std::string sha1;
  };

  Http_client(const std::string& host, const std::string& proxy);
  ~Http_client();
  Http_client(const Http_client&) = delete;
  Http_client& operator=(const Http_client&) = delete;

  // Starts the request engine with the five request classes and their limits.
  void init();
  // Stops the request engine; returns when its tasks have ended.
  void uninit();

  // Replaces the process-wide generic headers; remembers the "Auth-Token" value.
  void add_generic_headers(const Headers& headers);
  // Appends "Share-Link-Token" and "Share-Link-Verification-Code" for the share token.
  void fill_share_link_header(Headers& headers, std::string share_token) const;

  void request_raw(const std::string& url, const Headers& headers, const Queries& queries,
                   const std::string& body, RequestStop stop,
                   std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                   Request_type type, ProgressCallback progress, HttpMethod method);
  // The same with the body's bytes taken over (no copy is made of them).
  void request_raw(const std::string& url, const Headers& headers, const Queries& queries,
                   std::vector<char>&& body, RequestStop stop,
                   std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                   Request_type type, ProgressCallback progress, HttpMethod method);
  void get_restful(const std::string& url, const Headers& headers, const Queries& queries,
                   pplx::cancellation_token token, std::vector<CheckTaskError>&& checks,
                   GetMsgInfoCallback callback, Request_type type);
  void post_restful(const std::string& url, const Headers& headers, const Queries& queries,
                    const std::string& body, RequestStop stop,
                    std::vector<CheckTaskError>&& checks, GetMsgInfoCallback callback,
                    Request_type type, ProgressCallback progress);

  // Retry predicates put into the operations' retry checks.
  static bool check_network_exception(const CurlError& error);
  static bool is_auth_token_error(const CurlError& error);
  static bool is_archive_error(const CurlError& error);
  static bool is_resource_access_denied(const CurlError& error);
  static bool is_retryable_transfer_error(const CurlError& error);
  static bool is_retryable_system_error(const CurlError& error);

  // ---- Service REST operations ----
  // The ones that make the service create a file or a folder (try_fast_upload,
  // finish_multi_upload, direct_upload_file, create_folder, create_folder_tree) take a
  // RequestStop, so that a caller can let such a request run on to its answer once it has gone
  // out whole; a plain token converts to one that gives the request up at any time.
  void get_item_archived(int64_t review_id, int64_t review_item_id, std::string share_token,
                         pplx::cancellation_token token, GetMsgInfoCallback callback);
  void get_file_info(int64_t file_id, int64_t version_id, int64_t version, std::string share_token,
                     pplx::cancellation_token token, Queries queries, GetMsgInfoCallback callback);
  void get_folder_info(int64_t folder_id, std::string share_token, pplx::cancellation_token token,
                       Queries queries, GetMsgInfoCallback callback);
  void get_children_ids(int64_t folder_id, std::string share_token, pplx::cancellation_token token,
                        Queries queries, GetMsgInfoCallback callback);
  void get_bulk_synced_info(const std::vector<int64_t>& folder_ids,
                            const std::vector<int64_t>& file_ids, const std::string& key,
                            pplx::cancellation_token token, Queries queries,
                            GetMsgInfoCallback callback);
  void download_file(int64_t file_id, int64_t total_size, std::string share_token, Queries queries,
                     std::shared_ptr<FileStream> file, ProgressCallback progress,
                     pplx::cancellation_token token, DonloadCompletCallback callback);
  void try_fast_upload(int64_t folder_id, int64_t file_size, int64_t group_id,
                       const std::string& file_name, const std::string& sha1,
                       const std::string& batch_id, RequestStop stop,
                       GetMsgInfoCallback callback);
  void start_multi_upload(int64_t folder_id, int64_t file_size, int64_t file_id, int64_t process_id,
                          int64_t group_id, int64_t enterprise_id, const std::string& file_name,
                          const std::string& sha1, const std::string& remark,
                          const std::string& batch_id, pplx::cancellation_token token,
                          GetMsgInfoCallback callback);
  void check_file_exist(int64_t folder_id, const std::string& sha1, const std::string& file_name,
                        pplx::cancellation_token token, GetMsgInfoCallback callback);
  void get_upload_token(const std::string& upload_id, int64_t folder_id,
                        pplx::cancellation_token token, GetMsgInfoCallback callback);
  void get_multi_upload_parts(const MultiUploadTuple& session, pplx::cancellation_token token,
                              GetMsgInfoCallback callback);
  void upload_block(const MultiUploadTuple& session, int64_t block_index,
                    const std::string& block_sha1, std::vector<char> block,
                    ProgressCallback progress, pplx::cancellation_token token,
                    GetMsgInfoCallback callback);
  void finish_multi_upload(const MultiUploadTuple& session, const nlohmann::json& upload_parts,
                           const std::string& file_name, const std::string& sha1,
                           int64_t target_folder_id, RequestStop stop,
                           GetMsgInfoCallback callback);
  void direct_upload_file(int64_t file_size, const std::string& upload_url,
                          std::shared_ptr<FileStream> file, ProgressCallback progress,
                          RequestStop stop, GetMsgInfoCallback callback);
  void create_folder(const std::string& name, int64_t parent_id, int64_t department_id,
                     int64_t archive_id, int64_t group_id, RequestStop stop,
                     GetMsgInfoCallback callback);
  void check_archive_expired(int64_t archive_id, std::string share_token,
                             pplx::cancellation_token token, GetMsgInfoCallback callback);
  void delete_item(std::vector<std::string> item_ids, pplx::cancellation_token token,
                   GetMsgInfoCallback callback);
  void batch_multi_upload(const std::vector<batch_file_info>& files, pplx::cancellation_token token,
                          GetMsgInfoCallback callback);
  void create_folder_tree(int64_t parent_folder_id, int64_t department_id, int64_t group_id,
                          const std::string& tree_no, const std::map<int64_t, std::string>& children,
                          bool batch_end, RequestStop stop,
                          GetMsgInfoCallback callback);

  const std::string& host() const { return host_; }

 private:
  std::string auth_token() const;
  // Whether a request to `url` may go out (and be redirected) over https only.
  bool https_only_for(const std::string& url) const;

  std::shared_ptr<Net_manager> net_manager_;
  std::string host_;
  std::string proxy_;
  pplx::cancellation_token_source cts_;
  // The "Auth-Token" of the generic headers as last set (add_generic_headers); read when a
  // request's answer says the token expired.
  mutable std::mutex auth_token_mutex_;
  std::string auth_token_;  // guarded by auth_token_mutex_
};

// Feeds the decimal texts of `ids`, joined by single commas, into an MD5 digest in progress.
void update_md5_for_secure_token(const std::vector<int64_t>& ids, EVP_MD_CTX* md5_context);
// The value of the first header line "name: value" in a block of header lines.
std::optional<std::string> extract_header_value(const std::string& header_text,
                                                 const std::string& name);
// The quoted file name of a Content-Disposition value.
std::optional<std::string> extract_filename_from_content_disposition(const std::string& value);
// Percent-decodes (a "+" stays a "+"); the text unchanged when it cannot be decoded.
std::string url_decode(const std::string& text);


// ---- Masked log forms (the rules themselves are in api/log_mask.h) ----
// "{}={}, " for each query, secret values masked.
std::string queries_for_log(const Queries& queries);

namespace detail {
// Hands a finished REST request's answer to the callback: (true, parsed JSON) for a successful
// status with a JSON body, otherwise (false, null, the error). Logs the answer when asked.
void complete_rest_request(const GetMsgInfoCallback& callback,
                           const std::shared_ptr<EasyCurlWrapper>& request, bool log_answer);
}  // namespace detail

}  // namespace tidewell
