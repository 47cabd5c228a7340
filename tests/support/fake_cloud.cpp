/*
 * Answers the HTTP requests of a cloud drive API from maps held in memory, so a test can set up
 * content, run a client against it and read back what the client changed. The constructor adds the
 * root folder and registers the handlers on server_; a typical handler checks the token, parses
 * the body, then takes mutex_ and works on the maps. An upload starts by creating a session,
 * receives its bytes either as numbered blocks or as one direct request, and ends in store_upload,
 * which writes the file. Files, folders and upload sessions draw their ids from the one counter
 * next_id_. The indexes by SHA-1, parent and name must change together with files_, because
 * lookups go through them.
 */
#include "support/fake_cloud.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

namespace tidewell::test {

namespace {

using nlohmann::json;

// Writes each digest byte as two lower-case hex digits, high half first, so 0x3a becomes "3a"; MD5
// gives 32 characters and SHA-1 gives 40. The case matters, because handlers compare these digests
// with the client's as plain text.
std::string digest_hex(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, md, nullptr);
  EVP_DigestUpdate(context, bytes.data(), bytes.size());
  EVP_DigestFinal_ex(context, out, &length);
  EVP_MD_CTX_free(context);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[out[i] >> 4];
    text += kHex[out[i] & 0xf];
  }
  return text;
}

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The status goes into the body as well as the HTTP status line. Handlers write "return
// error_answer(...)" to fill the response and leave in one statement.
void error_answer(httplib::Response& res, int status, const std::string& error) {
  answer(res, status, json{{"error", error}, {"status_code", status}});
}

// Reads the id after the last slash, so "/api/v1/file/info/42" gives 42. Text that is no number,
// or one too large for 64 bits, gives -1 instead of an exception, and the caller's lookup then
// decides the answer.
int64_t trailing_id(const std::string& path) {
  const auto slash = path.find_last_of('/');
  try {
    return std::stoll(path.substr(slash + 1));
  } catch (...) {
    return -1;
  }
}

// An empty result means the 400 answer is already written and the handler only has to return. Any
// valid JSON passes, not just an object, so the shape of the body is left to the caller.
std::optional<json> parse_body(const httplib::Request& req, httplib::Response& res) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    error_answer(res, 400, "invalid_json");
    return std::nullopt;
  }
  return body;
}

// A missing parameter and an empty one both give an empty string, so callers can't tell them
// apart.
std::string param(const httplib::Request& req, const std::string& key) {
  return req.has_param(key) ? req.get_param_value(key) : std::string();
}

std::string percent_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type is needed: with a signed char, a byte above 127 would be negative, which
  // std::isalnum doesn't accept and which would give a negative index into kHex. A space becomes
  // "%20", and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace

FakeCloud::FakeCloud() : FakeCloud(FakeServer::Options()) {}

FakeCloud::FakeCloud(const FakeServer::Options& options) : server_(options) {
  // The root has id 0 and is its own parent. Searches by parent therefore skip id 0, or the root
  // would turn up as its own child, and the walk up through the ancestors stops there.
  folders_[0] = Folder{0, 0, "root", 0};
  install_routes();
  install_token_routes();
}

// ------------------------------------------------------------------ helpers

std::string FakeCloud::md5_hex(const std::string& bytes) { return digest_hex(EVP_md5(), bytes); }
std::string FakeCloud::sha1_hex(const std::string& bytes) { return digest_hex(EVP_sha1(), bytes); }

std::string FakeCloud::base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 32 bytes that is 4 * 11 + 1 = 45; the call returns 44, and the
  // resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// ------------------------------------------------------------------ model

int64_t FakeCloud::add_folder(int64_t parent_id, const std::string& name, int64_t archive_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Neither the parent's existence nor a clash of names is checked here, so a test can build trees
  // that the folder/create route would refuse.
  const int64_t id = next_id_++;
  folders_[id] = Folder{id, parent_id, name, archive_id};
  return id;
}

// Keeps the name exactly as given, without unique_name, so a test can put two files of the same
// name in one folder.
int64_t FakeCloud::add_file(int64_t parent_id, const std::string& name, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  return insert_file(parent_id, name, bytes);
}

// Only the flag changes: the file stays in files_ and in the indexes, so code that wants live
// files has to test in_trash itself. An unknown id is ignored.
void FakeCloud::set_in_trash(int64_t file_id, bool in_trash) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(file_id);
  if (it != files_.end()) it->second.in_trash = in_trash;
}

// Changes the number without touching the bytes, which lets a test make a version the client
// remembers out of date. An unknown id is ignored.
void FakeCloud::set_file_version(int64_t file_id, int64_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(file_id);
  if (it != files_.end()) it->second.version = version;
}

// Returns a copy, which stays valid after the lock is released. Unlike find_file, it also returns
// files in the trash.
std::optional<FakeCloud::File> FakeCloud::file(int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = files_.find(id);
  if (it == files_.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeCloud::Folder> FakeCloud::folder(int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = folders_.find(id);
  if (it == folders_.end()) return std::nullopt;
  return it->second;
}

std::optional<FakeCloud::File> FakeCloud::find_file(int64_t parent_id, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, f] : files_) {
    if (f.parent_id == parent_id && f.name == name && !f.in_trash) return f;
  }
  return std::nullopt;
}

std::optional<FakeCloud::Folder> FakeCloud::find_folder(int64_t parent_id, const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, f] : folders_) {
    // Without the test for id 0, a search under the root for the root's own name would return the
    // root.
    if (id != 0 && f.parent_id == parent_id && f.name == name) return f;
  }
  return std::nullopt;
}

std::vector<FakeCloud::File> FakeCloud::files() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<File> out;
  for (const auto& [id, f] : files_) out.push_back(f);
  return out;
}

std::vector<FakeCloud::Folder> FakeCloud::folders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Folder> out;
  for (const auto& [id, f] : folders_) out.push_back(f);
  return out;
}

// Finished sessions are included, since they are marked and not erased.
std::vector<FakeCloud::Session> FakeCloud::sessions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Session> out;
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

// Replaces any earlier list for this review. The ids aren't checked here; the review route leaves
// out those with no file.
void FakeCloud::set_review_items(int64_t review_id, std::vector<int64_t> file_ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  reviews_[review_id] = std::move(file_ids);
}

// A file whose declared size is at or above this value is uploaded in blocks. The choice is made
// when an upload starts, so sessions already open keep their kind.
void FakeCloud::set_multi_threshold(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  multi_threshold_ = bytes;
}

// The value is only reported to the client in the start answer; the block route takes blocks of
// other sizes too.
void FakeCloud::set_block_size(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  block_size_ = bytes;
}

// When set, the download route answers a Range request with status 200, which lets a test see how
// a client copes when its resume offset isn't honoured.
void FakeCloud::set_ignore_range(bool ignore) {
  std::lock_guard<std::mutex> lock(mutex_);
  ignore_range_ = ignore;
}

void FakeCloud::set_lower_case_headers(bool lower) {
  std::lock_guard<std::mutex> lock(mutex_);
  lower_case_headers_ = lower;
}

// Without a value, the download route builds the header from the file's name. An empty string
// leaves the header out, and other text is sent as it stands.
void FakeCloud::set_content_disposition(std::optional<std::string> value) {
  std::lock_guard<std::mutex> lock(mutex_);
  content_disposition_ = std::move(value);
}

// Passing no value turns the token check off.
void FakeCloud::require_auth_token(std::optional<std::string> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  required_token_ = std::move(token);
}

std::vector<std::string> FakeCloud::issued_secure_tokens() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return secure_tokens_;
}

// Callers hold mutex_ for the private helpers below.

bool FakeCloud::check_auth(const httplib::Request& req, httplib::Response& res) const {
  // This helper takes mutex_ itself, so a handler must call it before taking its own lock:
  // std::mutex isn't recursive, and a second lock on the same thread would not work. On false the
  // 401 answer is already written.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!required_token_) return true;
  if (req.get_header_value("Auth-Token") == *required_token_) return true;
  error_answer(res, 401, "auth_token_expired");
  return false;
}

json FakeCloud::file_json(const File& f) const {
  json out{{"id", f.id},
              {"parent_id", f.parent_id},
              {"name", f.name},
              {"size", static_cast<int64_t>(f.bytes.size())},
              {"version", f.version},
              {"in_trash", f.in_trash},
              {"disable_check_item_size", false},
              {"sha1", f.sha1},
              {"type", "file"}};
  // Adds the parent and the digest a second time, under the names folder_id and unencrypted_sha1.
  add_tree_members(out, f.parent_id, &f.sha1);
  return out;
}

// Adds up the files of the whole subtree, leaving out those in the trash. A folder with a 10-byte
// file and a subfolder with a 5-byte file has size 15. The sum is worked out anew on each call, so
// it follows later changes.
int64_t FakeCloud::folder_size(int64_t folder_id) const {
  std::vector<int64_t> folders, files;
  collect_below(folder_id, &folders, &files);
  int64_t size = 0;
  for (int64_t id : files) size += static_cast<int64_t>(files_.at(id).bytes.size());
  return size;
}

json FakeCloud::folder_json(const Folder& f) const {
  json out{{"id", f.id},           {"parent_id", f.parent_id},       {"name", f.name},
           {"archive_id", f.archive_id}, {"size", folder_size(f.id)}, {"type", "folder"}};
  add_tree_members(out, f.parent_id, nullptr);
  return out;
}

// The pointer selects the kind of entry: a digest means a file, null means a folder. Only folders
// get path_ids.
void FakeCloud::add_tree_members(json& entry, int64_t parent_id, const std::string* file_sha1) const {
  if (file_sha1 != nullptr) {
    entry["folder_id"] = parent_id;
    entry["unencrypted_sha1"] = *file_sha1;
    return;
  }
  // The folder's ancestors, the top folder first; bounded in case a test builds a cycle.
  std::vector<int64_t> chain;
  // Walks upward from the parent and inserts at the front, so the root ends up first. For folder 7
  // inside folder 5 under the root, the walk starts at 5 and gives [0, 5]; the folder itself isn't
  // in its own path. A parent id with no folder is still listed, and the walk ends there.
  for (int64_t id = parent_id; chain.size() < 1000;) {
    chain.insert(chain.begin(), id);
    auto it = folders_.find(id);
    if (id == 0 || it == folders_.end()) break;
    id = it->second.parent_id;
  }
  entry["path_ids"] = chain;
}

// Appends to both lists, so callers pass them empty. Files directly in the folder come first, then
// each subfolder followed by its own content, so a parent's id precedes those of its descendants.
// The starting folder isn't listed.
void FakeCloud::collect_below(int64_t folder_id, std::vector<int64_t>* folders,
                              std::vector<int64_t>* files) const {
  const auto children = files_by_parent_.find(folder_id);
  if (children != files_by_parent_.end()) {
    for (int64_t id : children->second) {
      // The lookup with at() relies on each indexed id being in files_, which holds because files
      // are moved to the trash and never erased.
      if (!files_.at(id).in_trash) files->push_back(id);
    }
  }
  for (const auto& [id, f] : folders_) {
    if (id != 0 && f.parent_id == folder_id) {
      folders->push_back(id);
      collect_below(id, folders, files);
    }
  }
}

// Puts a counter before the last dot until the name is free: if "a.txt" is taken the result is
// "a(1).txt", then "a(2).txt". "a.tar.gz" becomes "a.tar(1).gz", and a name without a dot gets the
// counter at its end. Files in the trash don't hold their names, and folder names aren't looked
// at.
std::string FakeCloud::unique_name(int64_t parent_id, const std::string& name) const {
  auto taken = [&](const std::string& candidate) {
    const auto same = files_by_name_.find({parent_id, candidate});
    if (same == files_by_name_.end()) return false;
    return std::any_of(same->second.begin(), same->second.end(), [&](int64_t id) { return !files_.at(id).in_trash; });
  };
  if (!taken(name)) return name;
  const auto dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int i = 1;; ++i) {
    std::string candidate = stem + "(" + std::to_string(i) + ")" + ext;
    if (!taken(candidate)) return candidate;
  }
}

// New files start at version 1 outside the trash and enter all three indexes here. The parent and
// name don't change afterwards, so only the digest index has to be updated when content is
// replaced.
int64_t FakeCloud::insert_file(int64_t parent_id, const std::string& name, const std::string& bytes) {
  const int64_t id = next_id_++;
  File& f = files_[id] = File{id, parent_id, name, bytes, 1, false, sha1_hex(bytes)};
  files_by_sha1_[f.sha1].insert(id);
  files_by_parent_[parent_id].push_back(id);
  files_by_name_[{parent_id, name}].push_back(id);
  return id;
}

const std::set<int64_t>& FakeCloud::files_with_sha1(const std::string& sha1) const {
  // A shared empty set lets the function return a reference for an unknown digest without adding
  // an entry to the index.
  static const std::set<int64_t> none;
  const auto it = files_by_sha1_.find(sha1);
  return it == files_by_sha1_.end() ? none : it->second;
}

// A session whose file_id names an existing file replaces that file's content: id, name and folder
// stay, and the version goes up by one. With file_id 0, or an id that isn't found, a new file is
// added under a name that is free in the target folder.
int64_t FakeCloud::store_upload(const Session& session, const std::string& bytes) {
  if (session.file_id != 0) {
    auto it = files_.find(session.file_id);
    if (it != files_.end()) {
      File& f = it->second;
      // The id must leave the old digest's set before f.sha1 is overwritten, because that field is
      // the key to the set. An emptied set is removed, and after that line the reference must not
      // be used.
      auto& same = files_by_sha1_[f.sha1];
      same.erase(f.id);
      if (same.empty()) files_by_sha1_.erase(f.sha1);
      f.bytes = bytes;
      f.sha1 = sha1_hex(bytes);
      files_by_sha1_[f.sha1].insert(f.id);
      f.version += 1;
      return f.id;
    }
  }
  return insert_file(session.folder_id, unique_name(session.folder_id, session.file_name), bytes);
}

// Finds the session from upload_id and requires both current credentials. Null means the error
// answer is already written. The pointer leads into sessions_, so it may be used only while the
// caller holds mutex_.
FakeCloud::Session* FakeCloud::session_for(const httplib::Request& req, httplib::Response& res) {
  auto it = sessions_.find(param(req, "upload_id"));
  if (it == sessions_.end()) {
    error_answer(res, 404, "upload_not_found");
    return nullptr;
  }
  // A pair replaced through get_upload_token no longer matches and gets 403. This comes before the
  // finished test, so an old pair for a finished upload also gets 403, not 500.
  if (it->second.upload_token != param(req, "upload_token") ||
      it->second.checksum != param(req, "checksum")) {
    error_answer(res, 403, "invalid_upload_token");
    return nullptr;
  }
  // A finished multipart upload's address is gone, as on the real upload server.
  if (it->second.finished) {
    error_answer(res, 500, "url expired!");
    return nullptr;
  }
  return &it->second;
}

// ------------------------------------------------------------------ routes

void FakeCloud::install_routes() {
  // The handlers capture this, so the object must outlive the serving of requests.
  FakeServer& s = server_;

  // A file in the trash is still described, with in_trash true, while the download route refuses
  // it. A version is compared as text with the current number, as no older content is kept.
  s.on("GET", "/api/v1/file/info/\\d+", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(trailing_id(req.path));
    if (it == files_.end()) return error_answer(res, 404, "file_not_found");
    // Version "0" names the current version.
    if (req.has_param("version") && param(req, "version") != "0" &&
        std::to_string(it->second.version) != param(req, "version")) {
      return error_answer(res, 404, "version_not_found");
    }
    answer(res, 200, file_json(it->second));
  });

  s.on("GET", "/api/v1/folder/info/\\d+", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = folders_.find(trailing_id(req.path));
    if (it == folders_.end()) return error_answer(res, 404, "folder_not_found");
    answer(res, 200, folder_json(it->second));
  });

  // Lists the ids of the whole subtree and issues a key, which the client needs to sign its later
  // bulk_synced_info request.
  s.on("GET", "/api/v1/folder/get_children_ids/\\d+",
       [this](const httplib::Request& req, httplib::Response& res) {
         if (!check_auth(req, res)) return;
         std::lock_guard<std::mutex> lock(mutex_);
         const int64_t id = trailing_id(req.path);
         if (folders_.find(id) == folders_.end()) return error_answer(res, 404, "folder_not_found");
         std::vector<int64_t> folders, files;
         collect_below(id, &folders, &files);
         // The running count makes each key different, even when the same folder is listed twice.
         // The first key starts with "key-1-", followed by eight hex digits from the folder id's
         // MD5.
         std::string key = "key-" + std::to_string(secure_tokens_.size() + 1) + "-" +
                           md5_hex(std::to_string(id)).substr(0, 8);
         secure_tokens_.push_back(key);
         answer(res, 200, json{{"secure_token", key}, {"folders", folders}, {"files", files}});
       });

  s.on("POST", "/api/v1/folder/bulk_synced_info",
       [this](const httplib::Request& req, httplib::Response& res) {
         if (!check_auth(req, res)) return;
         auto body = parse_body(req, res);
         if (!body) return;
         std::vector<int64_t> folder_ids, file_ids;
         // at() throws when a list is missing and get() when it has the wrong type, so both cases
         // end in the 400 answer.
         try {
           folder_ids = body->at("folder_ids").get<std::vector<int64_t>>();
           file_ids = body->at("file_ids").get<std::vector<int64_t>>();
         } catch (...) {
           return error_answer(res, 400, "invalid_ids");
         }
         const std::string given = body->value("secure_token", "");
         auto join = [](const std::vector<int64_t>& ids) {
           std::string text;
           for (std::size_t i = 0; i < ids.size(); ++i) {
             if (i) text += ",";
             text += std::to_string(ids[i]);
           }
           return text;
         };
         std::lock_guard<std::mutex> lock(mutex_);
         // The client sends the MD5 of the folder ids, a key and the file ids, joined by single
         // spaces. Folders 5 and 7 with file 9 give the MD5 of "5,7 KEY 9", where KEY is the
         // issued key; an empty list leaves its place empty but keeps the space. The ids count in
         // the order sent. Every key issued so far is tried, so a newer listing doesn't invalidate
         // an older key.
         const bool valid = std::any_of(secure_tokens_.begin(), secure_tokens_.end(), [&](const std::string& key) {
           return md5_hex(join(folder_ids) + " " + key + " " + join(file_ids)) == given;
         });
         if (!valid) return error_answer(res, 403, "invalid_secure_token");
         json folders = json::array(), files = json::array();
         // Ids that aren't found are left out without an error, so the answer can be shorter than
         // the request; the rest keep the order asked for. Files in the trash are included.
         for (int64_t id : folder_ids) {
           auto it = folders_.find(id);
           if (it != folders_.end()) folders.push_back(folder_json(it->second));
         }
         for (int64_t id : file_ids) {
           auto it = files_.find(id);
           if (it != files_.end()) files.push_back(file_json(it->second));
         }
         answer(res, 200, json{{"folders", folders}, {"files", files}});
       });

  s.on("GET", "/api/v1/file/download/\\d+", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = files_.find(trailing_id(req.path));
    if (it == files_.end()) return error_answer(res, 404, "file_not_found");
    if (it->second.in_trash) return error_answer(res, 404, "file_in_trash");
    const std::string& bytes = it->second.bytes;
    const std::string disposition =
        content_disposition_ ? *content_disposition_
                             : "attachment; filename=\"" + percent_encode(it->second.name) + "\"";
    const std::string disposition_name = lower_case_headers_ ? "content-disposition" : "Content-Disposition";
    if (!disposition.empty()) res.set_header(disposition_name, disposition);
    std::size_t from = 0;
    const std::string range = req.get_header_value("Range");
    // Handles only the open form "bytes=N-". The prefix test comes first, so back() is never
    // called on an empty header.
    if (!ignore_range_ && range.rfind("bytes=", 0) == 0 && range.back() == '-') {
      // Drops the six characters of "bytes=" and the final dash: "bytes=100-" has 10 characters,
      // so substr(6, 3) gives "100".
      from = static_cast<std::size_t>(std::stoull(range.substr(6, range.size() - 7)));
      // The last valid offset is size - 1. A client that already has all 10 bytes of a file and
      // asks from 10 gets 416, and so does any such range on an empty file.
      if (from >= bytes.size()) {
        res.status = 416;
        res.set_content("{\"error\":\"range_not_satisfiable\",\"status_code\":416}", "application/json");
        return;
      }
      // The server library cuts the body to the requested range and adds Content-Range for a
      // 206 answer: hand it the whole content.
      res.status = 206;
      res.set_content(bytes, "application/octet-stream");
      return;
    } else {
      res.status = 200;
    }
    res.set_content(bytes, "application/octet-stream");
  });

  // Looks for a live file anywhere in the drive with the same digest and size, and if there is one
  // creates the new file from its bytes, so the client needn't send them. A missing file_size
  // counts as -1, which matches no file.
  s.on("POST", "/api/v1/file/try_fast_upload", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    auto body = parse_body(req, res);
    if (!body) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string sha1 = body->value("unencrypted_sha1", "");
    const int64_t size = body->value("file_size", int64_t{-1});
    for (int64_t id : files_with_sha1(sha1)) {
      const File& f = files_.at(id);
      if (!f.in_trash && static_cast<int64_t>(f.bytes.size()) == size) {
        // This session isn't put in sessions_; it only carries the folder and name to
        // store_upload.
        Session session;
        session.folder_id = body->value("folder_id", int64_t{0});
        session.file_name = body->value("file_name", "");
        // Copied so that store_upload doesn't read from an entry of files_ while it adds to that
        // map.
        const std::string bytes = f.bytes;
        const int64_t new_id = store_upload(session, bytes);
        // The loop has to end here: storing the file added new_id to the very set being walked,
        // and going on could match the new copy as well.
        return answer(res, 200, json{{"is_file_existed", true}, {"file_info", file_json(files_.at(new_id))}});
      }
    }
    answer(res, 200, json{{"is_file_existed", false}});
  });

  // The optional id at the end of the path selects the file to replace; without it the upload adds
  // a new one.
  s.on("POST", "/api/v1/file/start_multi_upload(/\\d+)?",
       [this](const httplib::Request& req, httplib::Response& res) {
         if (!check_auth(req, res)) return;
         auto body = parse_body(req, res);
         if (!body) return;
         std::lock_guard<std::mutex> lock(mutex_);
         Session session;
         // The upload takes a number from the shared counter, so file ids aren't consecutive
         // across uploads: after "up-12" the next file or folder gets 13 at the earliest.
         session.upload_id = "up-" + std::to_string(next_id_++);
         // The token is derived from the upload id and the checksum from the token, so the same
         // sequence of calls gives the same credentials in each run.
         session.upload_token = "utok-" + md5_hex(session.upload_id).substr(0, 12);
         session.checksum = "ck-" + md5_hex(session.upload_token).substr(0, 8);
         session.folder_id = body->value("folder_id", int64_t{0});
         session.file_name = body->value("file_name", "");
         session.file_size = body->value("file_size", int64_t{0});
         session.sha1 = body->value("sha1", "");
         if (req.path != "/api/v1/file/start_multi_upload") session.file_id = trailing_id(req.path);
         // The threshold itself counts as multi: with a threshold of 100, a size of 100 goes in
         // blocks and 99 goes as one request.
         session.multi = session.file_size >= multi_threshold_;
         json out;
         if (session.multi) {
           out = json{{"multi", true},
                      {"upload_server", upload_server()},
                      {"upload_id", session.upload_id},
                      {"upload_token", session.upload_token},
                      {"checksum", session.checksum},
                      {"block_size", block_size_}};
         } else {
           // For a direct upload the token travels as the signature in the URL, where the
           // direct_upload handler checks it.
           out = json{{"multi", false},
                      {"upload_url", server_.base_url() + "/direct_upload/" + session.upload_id +
                                         "?signature=" + session.upload_token}};
         }
         sessions_[session.upload_id] = session;
         answer(res, 200, out);
       });

  s.on("POST", "/api/v1/file/is_file_exist", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    auto body = parse_body(req, res);
    if (!body) return;
    const auto folder = body->find("folder_id");
    // Here folder_id must be a JSON string, while the upload and folder/create handlers read it as
    // a number. A number gets the 400 answer.
    if (folder == body->end() || !folder->is_string()) return error_answer(res, 400, "invalid_folder_id");
    const int64_t folder_id = std::stoll(folder->get<std::string>());
    const std::string sha1 = body->value("sha1", "");
    const std::string name = body->value("file_name", "");
    std::lock_guard<std::mutex> lock(mutex_);
    // Content, folder and name must all match a live file; the same bytes under another name don't
    // count.
    for (int64_t id : files_with_sha1(sha1)) {
      const File& f = files_.at(id);
      if (!f.in_trash && f.parent_id == folder_id && f.name == name) {
        return answer(res, 200, json{{"is_file_existed", true}, {"id", f.id}, {"name", f.name}});
      }
    }
    answer(res, 200, json{{"is_file_existed", false}});
  });

  s.on("POST", "/api/v1/file/get_upload_token", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    auto body = parse_body(req, res);
    if (!body) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sessions_.find(body->value("upload_id", ""));
    if (it == sessions_.end()) return error_answer(res, 404, "upload_not_found");
    // The new token is a hash of the old one, so each call gives a different one and the earlier
    // pair stops working. The checksum is derived from the new token and must be computed after
    // it. Blocks already received stay in the session.
    it->second.upload_token = "utok-" + md5_hex(it->second.upload_token).substr(0, 12);
    it->second.checksum = "ck-" + md5_hex(it->second.upload_token).substr(0, 8);
    answer(res, 200, json{{"upload_token", it->second.upload_token}, {"checksum", it->second.checksum}});
  });

  // Reports the blocks received so far, so an interrupted client can send just the missing ones.
  s.on("POST", "/upload_server/get_uploads", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Session* session = session_for(req, res);
    if (!session) return;
    json parts = json::array();
    for (const auto& [index, block] : session->blocks) {
      parts.push_back(json{{"id", index}, {"size", block.bytes.size()}, {"sha1", block.sha1}});
    }
    answer(res, 200, json{{"upload_parts", parts}});
  });

  s.on("POST", "/upload_server/multi_upload", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Session* session = session_for(req, res);
    if (!session) return;
    int64_t index = 0;
    try {
      index = std::stoll(param(req, "block_index"));
    } catch (...) {
      return error_answer(res, 400, "invalid_block_index");
    }
    const std::string sha1 = sha1_hex(req.body);
    // The block is kept only if the digest of the received body equals the one the client sent, so
    // a refused block leaves the session as it was.
    if (sha1 != param(req, "sha1")) return error_answer(res, 400, "block_sha1_mismatch");
    // Sending an index again replaces the earlier block, which makes a repeated request harmless.
    session->blocks[index] = Block{req.body, sha1};
    answer(res, 200, json{{"upload_part", json{{"id", index}, {"size", req.body.size()}, {"sha1", sha1}}}});
  });

  s.on("POST", "/upload_server/finish_upload", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    auto body = parse_body(req, res);
    if (!body) return;
    std::lock_guard<std::mutex> lock(mutex_);
    Session* session = session_for(req, res);
    if (!session) return;
    std::string bytes;
    const json parts = body->value("upload_parts", json::array());
    // The client's list decides both which blocks are used and their order: ids 2, 1 put block 2
    // first, and blocks not listed are left out. An entry without an id counts as -1.
    for (const auto& part : parts) {
      const int64_t index = part.value("id", int64_t{-1});
      auto it = session->blocks.find(index);
      if (it == session->blocks.end()) return error_answer(res, 400, "missing_block");
      bytes += it->second.bytes;
    }
    // The digest comes from this request's body, not from the one given at the start. An error
    // here or above changes nothing in the session, so the client can call again with a corrected
    // list.
    if (sha1_hex(bytes) != body->value("sha1", "")) return error_answer(res, 400, "file_sha1_mismatch");
    // Works on a copy, so the name and folder from the query apply to the stored file while the
    // session keeps what was given at the start. The copy also carries file_id, so a replacement
    // keeps its existing name and folder.
    Session target = *session;
    target.file_name = param(req, "filename");
    try {
      target.folder_id = std::stoll(param(req, "target_folder_id"));
    } catch (...) {
      return error_answer(res, 400, "invalid_target_folder_id");
    }
    const int64_t id = store_upload(target, bytes);
    // From now on session_for refuses this upload. It is set only after the file is stored.
    session->finished = true;
    answer(res, 200, json{{"id", id}, {"name", files_.at(id).name}});
  });

  s.on("POST", "/direct_upload/.+", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string upload_id = req.path.substr(req.path.find_last_of('/') + 1);
    auto it = sessions_.find(upload_id);
    if (it == sessions_.end()) return error_answer(res, 404, "upload_not_found");
    if (param(req, "signature") != it->second.upload_token) return error_answer(res, 403, "bad_signature");
    if (!req.has_file("file")) return error_answer(res, 400, "no_file_part");
    const std::string bytes = req.get_file_value("file").content;
    // Takes the last 32 bytes, with zero bytes filling the end when the content is shorter. For 40
    // bytes the copy starts at 8; for 5 bytes it starts at 0 and 27 zeros remain. The client must
    // send the Base64 of exactly this in the fileTail header.
    std::string tail(32, '\0');
    const std::size_t from = bytes.size() > 32 ? bytes.size() - 32 : 0;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(), tail.begin());
    if (req.get_header_value("fileTail") != base64(tail)) return error_answer(res, 400, "file_tail_mismatch");
    // The content must have the size declared when the upload was started.
    if (static_cast<int64_t>(bytes.size()) != it->second.file_size) return error_answer(res, 400, "size_mismatch");
    const int64_t id = store_upload(it->second, bytes);
    it->second.finished = true;
    answer(res, 200, json{{"id", id}, {"name", files_.at(id).name}});
  });

  s.on("POST", "/api/v1/folder/create", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    auto body = parse_body(req, res);
    if (!body) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t parent = body->value("parent_id", int64_t{0});
    const std::string name = body->value("name", "");
    if (folders_.find(parent) == folders_.end()) return error_answer(res, 404, "parent_not_found");
    for (const auto& [id, f] : folders_) {
      // Id 0 is skipped because the root is stored with itself as parent. Only folders are
      // compared, so a file of the same name is no conflict.
      if (id != 0 && f.parent_id == parent && f.name == name) return error_answer(res, 400, "folder_name_conflict");
    }
    const int64_t id = next_id_++;
    folders_[id] = Folder{id, parent, name, body->value("archive_id", int64_t{0})};
    json out = folder_json(folders_[id]);
    out["limitation"] = json{{"max_depth", 64}};
    answer(res, 200, out);
  });

  s.on("GET", "/api/v1/review/get_item_archived", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    json items = json::array();
    int64_t review = -1;
    try {
      review = std::stoll(param(req, "review_id"));
    } catch (...) {
    }
    // An id that can't be read leaves review at -1. A review with no list gets status 200 and an
    // empty array, not an error.
    auto it = reviews_.find(review);
    if (it != reviews_.end()) {
      for (int64_t id : it->second) {
        auto f = files_.find(id);
        if (f != files_.end()) items.push_back(file_json(f->second));
      }
    }
    answer(res, 200, json{{"items", items}});
  });

  // Reports each archive as not expired and returns the requested id as text. No stored state is
  // read after the token check, so the handler takes no lock.
  s.on("GET", "/api/v1/archive/check_status", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    answer(res, 200, json{{"status_code", 200}, {"archive_id", param(req, "archive_id")}, {"expired", false}});
  });

  s.on("POST", "/api/v1/item/delete", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    auto body = parse_body(req, res);
    if (!body) return;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& item : body->value("items", json::array())) {
      // Ids are expected as strings. Entries of another type, text that isn't a number and ids
      // without a file are passed over, and the answer still reports success.
      if (!item.is_string()) continue;
      try {
        auto it = files_.find(std::stoll(item.get<std::string>()));
        // Deleting means moving to the trash, so tests can still read the file, and its name
        // becomes free for new uploads.
        if (it != files_.end()) it->second.in_trash = true;
      } catch (...) {
      }
    }
    answer(res, 200, json{{"success", true}});
  });

  // Only counts the entries of the array; no session or file is created.
  s.on("POST", "/api/v1/file/batch_multi_upload", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    auto body = parse_body(req, res);
    if (!body) return;
    if (!body->is_array()) return error_answer(res, 400, "array_expected");
    answer(res, 200, json{{"count", body->size()}});
  });

  s.on("POST", "/api/v1/folder/create_folder_tree", [this](const httplib::Request& req, httplib::Response& res) {
    if (!check_auth(req, res)) return;
    auto body = parse_body(req, res);
    if (!body) return;
    std::lock_guard<std::mutex> lock(mutex_);
    const int64_t parent = body->value("parent_folder_id", int64_t{0});
    json created = json::array();
    // Each entry becomes a folder directly under the parent. Its serial_number is sent back next
    // to the new id, which lets the client match ids to its own entries.
    for (const auto& child : body->value("children", json::array())) {
      const int64_t id = next_id_++;
      folders_[id] = Folder{id, parent, child.value("name", ""), 0};
      created.push_back(json{{"serial_number", child.value("serial_number", int64_t{0})}, {"id", id}});
    }
    answer(res, 200, json{{"folders", created}});
  });
}

// ------------------------------------------------------------------ token refresh

void FakeCloud::set_refresh_expires_in(int64_t seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  refresh_expires_in_ = seconds;
}

void FakeCloud::install_token_routes() {
  // The token check is left out here, so a client whose auth token has been refused can still ask
  // for a new pair.
  server_.on("POST", "/api/v1/user/refresh_auth_token", [this](const httplib::Request& req, httplib::Response& res) {
    auto body = parse_body(req, res);
    if (!body) return;
    // The order of the tests matters: the type is checked before the key is looked up, and the
    // value is read as text only once it is known to be a string. Any non-empty string is
    // accepted.
    const bool has_token = body->is_object() && body->contains("refresh_token") &&
                           (*body)["refresh_token"].is_string() && !(*body)["refresh_token"].get<std::string>().empty();
    if (!has_token) {
      error_answer(res, 400, "invalid_refresh_token");
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Counting up first makes the first pair "fresh-auth-1" and "fresh-refresh-1". The token that
    // check_auth demands isn't changed here; a test that wants the new one to be required sets it
    // with require_auth_token.
    const int64_t n = ++refresh_count_;
    answer(res, 200,
           json{{"auth_token", "fresh-auth-" + std::to_string(n)},
                {"refresh_token", "fresh-refresh-" + std::to_string(n)},
                {"expires_in", refresh_expires_in_}});
  });
}

}  // namespace tidewell::test
