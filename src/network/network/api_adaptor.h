#pragma once
// Blocking REST client of the service. Each request operation sends one request on the calling
// thread, waits for the whole answer and returns the answer's JSON body, or throws NetworkError,
// ServerError, UnknownError (error/error.h) or pplx::task_canceled. It never retries by itself.
#include <nlohmann/json.hpp>
#include <pplx/pplxtasks.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "network/network/curl_wrapper.h"

namespace tidewell {

class FileStream;

class ApiAdaptor {
 public:
  using json = nlohmann::json;
  // restart true: the caller's byte count starts over at `bytes`.
  using ProgressCallback = std::function<void(bool restart, int64_t bytes)>;
  // Upload server address, upload id, upload token, checksum.
  using MultiUploadTuple = std::tuple<std::string, std::string, std::string, std::string>;

  class RequestBody {
   public:
    virtual ~RequestBody() = default;
    // Writes up to `capacity` bytes into `buffer`; returns how many, 0 at the end.
    virtual size_t read(char* buffer, size_t capacity) = 0;
  };

  class ResponseBody {
   public:
    virtual ~ResponseBody() = default;
    // Consumes `size` bytes; with `restart` the body first discards what it holds.
    virtual size_t write(const char* data, size_t size, bool restart) = 0;
    // Whether the answer outgrew what the body keeps (the transfer was then ended).
    virtual bool too_large() const { return false; }
  };

  // Collects the answer in memory (every answer parsed as JSON).
  class SmallRespnseBody : public ResponseBody {
   public:
    size_t write(const char* data, size_t size, bool restart) override;
    const std::vector<char>& data() const { return buffer_; }
    std::string text() const { return std::string(buffer_.begin(), buffer_.end()); }
    // Over kMaxAnswerBytes (api/limits.h).
    bool too_large() const override { return too_large_; }

   private:
    std::vector<char> buffer_;
    bool too_large_ = false;
  };

  // Writes the answer into a file; a restart starts over at the file's beginning.
  class FileRespnseBody : public ResponseBody {
   public:
    FileRespnseBody(std::shared_ptr<FileStream> file, ProgressCallback progress);
    size_t write(const char* data, size_t size, bool restart) override;

   private:
    std::shared_ptr<FileStream> file_;
    ProgressCallback progress_;
  };

  // Streams a block of bytes out, reporting each piece it hands over.
  class CallbackRequestBody : public RequestBody {
   public:
    CallbackRequestBody(std::vector<char> data, ProgressCallback progress);
    size_t read(char* buffer, size_t capacity) override;

   private:
    std::vector<char> data_;
    size_t position_ = 0;
    ProgressCallback progress_;
  };

  struct Request {
    std::string url;  // the address; queries travel separately
    Queries queries;
    Headers headers;
    std::unique_ptr<RequestBody> body;  // empty: no streamed body
  };

  struct Response {
    std::unique_ptr<ResponseBody> body;  // empty: the received body is dropped
  };

  ApiAdaptor(std::string host, std::string proxy);
  ~ApiAdaptor();
  ApiAdaptor(const ApiAdaptor&) = delete;
  ApiAdaptor& operator=(const ApiAdaptor&) = delete;

  // Replaces the common headers (names lower-cased); an "auth-token" header's value becomes the
  // auth token used for share-link verification codes.
  void set_headers(Headers headers);
  Headers get_headers() const;
  std::string get_auth_token() const;
  // Appends "Share-Link-Token" and "Share-Link-Verification-Code".
  void fill_share_link_header(Headers& headers, std::string share_link_token) const;

  // Common headers first, then the request's own; the body goes into `response`.
  void request_raw(Request request, CurlWrapper::OptionSetter option_setter, Response& response,
                   pplx::cancellation_token token) const;
  json request_restful(Request request, CurlWrapper::OptionSetter option_setter,
                       pplx::cancellation_token token) const;
  json get_restful(Request request, pplx::cancellation_token token) const;
  json post_restful(Request request, const json& body, pplx::cancellation_token token) const;
  json post_restful(Request request, std::vector<char> body, pplx::cancellation_token token) const;

  json refresh_auth_token(const std::string& refresh_token, pplx::cancellation_token token) const;
  // The archive status answer. An answer that reports the archive as expired is returned whether
  // the service sends it with status 200 or with status 400.
  json check_archive_expired(int64_t archive_id, std::string share_link_token,
                             pplx::cancellation_token token) const;

  // Further service operations (blocking twins of the asynchronous client's).
  json get_file_info(int64_t file_id, int64_t version_id, int64_t version, std::string share_link_token,
                     pplx::cancellation_token token, Queries queries) const;
  json get_upload_token(const std::string& upload_id, int64_t folder_id, pplx::cancellation_token token) const;
  json start_multi_upload(int64_t folder_id, const std::string& file_name, int64_t file_size,
                          const std::string& sha1, int64_t path_suffix, int64_t process_id, int64_t group_id,
                          const std::string& remark, pplx::cancellation_token token,
                          const std::string& batch_id) const;
  json get_multi_upload_parts(const MultiUploadTuple& upload, pplx::cancellation_token token) const;
  json try_fast_upload(int64_t folder_id, const std::string& file_name, int64_t file_size,
                       const std::string& sha1, pplx::cancellation_token token, const std::string& batch_id) const;
  void download_file(int64_t file_id, std::string share_link_token, Queries queries,
                     std::shared_ptr<FileStream> file, ProgressCallback progress,
                     pplx::cancellation_token token) const;
  json upload_block(const MultiUploadTuple& upload, int64_t block_index, const std::string& sha1,
                    std::vector<char> block, ProgressCallback progress, pplx::cancellation_token token) const;
  json finish_multi_upload(const MultiUploadTuple& upload, const json& upload_parts, const std::string& file_name,
                           const std::string& sha1, int64_t target_folder_id, pplx::cancellation_token token) const;
  json direct_upload_file(const std::string& upload_address, std::shared_ptr<FileStream> file, int64_t file_size,
                          ProgressCallback progress, pplx::cancellation_token token) const;
  json get_folder_info(int64_t folder_id, std::string share_link_token, pplx::cancellation_token token,
                       Queries queries) const;
  json get_personal_root(pplx::cancellation_token token) const;
  json get_file_list(int64_t folder_id, pplx::cancellation_token token) const;
  json get_children_ids(int64_t folder_id, std::string share_link_token, pplx::cancellation_token token,
                        Queries queries) const;
  json get_bulk_synced_info(const std::vector<int64_t>& folder_ids, const std::vector<int64_t>& file_ids,
                            const std::string& key, pplx::cancellation_token token, Queries queries) const;
  json create_folder(const std::string& name, int64_t parent_id, int64_t department_id, int64_t archive_id,
                     int64_t group_id, pplx::cancellation_token token) const;
  json create_folder_tree(int64_t parent_folder_id, int64_t department_id, int64_t group_id,
                          const std::string& tree_no, const std::map<int64_t, std::string>& children,
                          bool batch_end, pplx::cancellation_token token) const;
  json get_account_info(std::string auth_token, pplx::cancellation_token token) const;
  json get_item_archived(int64_t review_id, int64_t review_item_id, std::string share_link_token,
                         pplx::cancellation_token token) const;
  json delete_item(std::vector<std::string> item_ids, pplx::cancellation_token token) const;
  json check_file_exist(int64_t folder_id, const std::string& sha1, const std::string& file_name,
                        pplx::cancellation_token token) const;

 private:
  // Fixed at construction.
  std::string host_;
  std::string proxy_;
  std::unique_ptr<CurlWrapper> curl_wrapper_;

  // Written by set_headers, read by every request (which copies them out under the lock).
  mutable std::shared_mutex header_lock_;
  Headers common_headers_;  // guarded by header_lock_

  // The auth token as set_headers last saw it; read by callers that only need the token.
  mutable std::shared_mutex token_lock_;
  std::string auth_token_;  // guarded by token_lock_
};

namespace api_adaptor_detail {
// Turns the outcome of one transfer into the exception it stands for; returns normally on success.
// `error_text` is the body collected from an answer with status 400 or above.
void throw_on_failure(int curl_code, uint32_t status, const std::string& url, const std::string& error_text,
                      const pplx::cancellation_token& token);
}  // namespace api_adaptor_detail

}  // namespace tidewell
