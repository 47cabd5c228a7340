#pragma once
// The service's REST vocabulary answered from an in-memory model, on top of FakeServer.
//
// Model: folders (id, parent, name, archive id) and files (id, parent, name, bytes, version,
// trash flag); upload sessions on the upload server path "/upload_server" ("get_uploads",
// "multi_upload", "finish_upload" assemble the file) and direct-upload addresses
// "/direct_upload/<session>?signature=..."; listings by id with a "secure_token" that
// "bulk_synced_info" checks. Folder 0 is the root.
//
// Tests reach the model through the accessors below and the raw server (faults, record) through
// server(). Everything is thread-safe.
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_server.h"

namespace tidewell::test {

class FakeCloud {
 public:
  struct File {
    int64_t id = 0;
    int64_t parent_id = 0;
    std::string name;
    std::string bytes;
    int64_t version = 1;
    bool in_trash = false;
    std::string sha1;  // of bytes, kept by the model
  };
  struct Folder {
    int64_t id = 0;
    int64_t parent_id = 0;
    std::string name;
    int64_t archive_id = 0;
  };
  struct Block {
    std::string bytes;
    std::string sha1;
  };
  struct Session {
    std::string upload_id;
    std::string upload_token;
    std::string checksum;
    int64_t folder_id = 0;
    int64_t file_id = 0;  // new version of this file when not 0
    std::string file_name;
    int64_t file_size = 0;
    std::string sha1;
    bool multi = false;
    std::map<int64_t, Block> blocks;  // by block index (1-based)
    bool finished = false;
  };

  FakeCloud();
  explicit FakeCloud(const FakeServer::Options& options);
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  FakeServer& server() { return server_; }
  // "http://127.0.0.1:<port>": the host the client is configured with.
  std::string host() const { return server_.base_url(); }
  // The upload server address named in "start_multi_upload" answers.
  std::string upload_server() const { return server_.base_url() + "/upload_server"; }

  // ---- model set-up and inspection
  int64_t add_folder(int64_t parent_id, const std::string& name, int64_t archive_id = 0);
  int64_t add_file(int64_t parent_id, const std::string& name, const std::string& bytes);
  void set_in_trash(int64_t file_id, bool in_trash);
  // The file's current version (information answers and version checks).
  void set_file_version(int64_t file_id, int64_t version);
  std::optional<File> file(int64_t id) const;
  std::optional<Folder> folder(int64_t id) const;
  // The file of that name in that folder (not in the trash).
  std::optional<File> find_file(int64_t parent_id, const std::string& name) const;
  std::optional<Folder> find_folder(int64_t parent_id, const std::string& name) const;
  std::vector<File> files() const;
  std::vector<Folder> folders() const;
  std::vector<Session> sessions() const;
  // Files of that review (for "get_item_archived").
  void set_review_items(int64_t review_id, std::vector<int64_t> file_ids);

  // ---- behaviour switches
  // Uploads of at least this many bytes get a multipart session, smaller ones a direct address.
  void set_multi_threshold(int64_t bytes);
  void set_block_size(int64_t bytes);
  // Downloads answer 200 with the whole file even to a ranged request.
  void set_ignore_range(bool ignore);
  // Download answers name their headers in lower case.
  void set_lower_case_headers(bool lower);
  // The Content-Disposition value of download answers; empty: attachment; filename="<encoded name>".
  void set_content_disposition(std::optional<std::string> value);
  // When set, every request must carry this "Auth-Token"; others get 401 "auth_token_expired".
  void require_auth_token(std::optional<std::string> token);

  // Token refresh ("user/refresh_auth_token"): the n-th refresh answers the auth token
  // "fresh-auth-<n>" and the refresh token "fresh-refresh-<n>", valid for this many seconds
  // (default 7200); an empty refresh token gets 400 "invalid_refresh_token".
  void set_refresh_expires_in(int64_t seconds);

  // Secure tokens handed out by "get_children_ids", in order.
  std::vector<std::string> issued_secure_tokens() const;

  // Independent helpers for tests.
  static std::string md5_hex(const std::string& bytes);
  static std::string sha1_hex(const std::string& bytes);
  static std::string base64(const std::string& bytes);

 private:
  void install_routes();
  void install_token_routes();
  bool check_auth(const httplib::Request& req, httplib::Response& res) const;
  nlohmann::json file_json(const File& file) const;
  nlohmann::json folder_json(const Folder& folder) const;
  // Listing members the folder tasks read: a folder's "path_ids" (its ancestors, the top folder
  // first), a file's "folder_id" and "unencrypted_sha1" (file_sha1 given for a file only).
  void add_tree_members(nlohmann::json& entry, int64_t parent_id, const std::string* file_sha1) const;
  int64_t folder_size(int64_t folder_id) const;
  void collect_below(int64_t folder_id, std::vector<int64_t>* folders,
                     std::vector<int64_t>* files) const;
  std::string unique_name(int64_t parent_id, const std::string& name) const;
  int64_t store_upload(const Session& session, const std::string& bytes);
  // Adds a new file to the model and its indexes.
  int64_t insert_file(int64_t parent_id, const std::string& name, const std::string& bytes);
  // The files with that content, the oldest first.
  const std::set<int64_t>& files_with_sha1(const std::string& sha1) const;
  Session* session_for(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mutex_;
  int64_t next_id_ = 100;
  std::map<int64_t, Folder> folders_;
  std::map<int64_t, File> files_;
  std::map<std::string, std::set<int64_t>> files_by_sha1_;    // ids of files_ by File::sha1
  std::map<int64_t, std::vector<int64_t>> files_by_parent_;  // ids of files_ by parent, in order
  // ids of files_ by parent and name (a file's parent and name never change)
  std::map<std::pair<int64_t, std::string>, std::vector<int64_t>> files_by_name_;
  std::map<std::string, Session> sessions_;
  std::map<int64_t, std::vector<int64_t>> reviews_;
  std::vector<std::string> secure_tokens_;
  int64_t multi_threshold_ = 8 * 1024 * 1024;
  int64_t block_size_ = 4 * 1024 * 1024;
  bool ignore_range_ = false;
  bool lower_case_headers_ = false;
  std::optional<std::string> content_disposition_;
  std::optional<std::string> required_token_;
  int64_t refresh_count_ = 0;
  int64_t refresh_expires_in_ = 7200;
  // Last, so it is destroyed first: its threads stop before the model their handlers read goes.
  FakeServer server_;
};

}  // namespace tidewell::test
