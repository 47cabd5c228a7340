#pragma once
// Request and response bodies of one HTTP transfer, and the request and response records.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_client/src/http_types.h"

namespace tidewell {

class FileStream;

// Abstract base of request bodies.
class Request {
 public:
  virtual ~Request() = default;
  // Copies up to `length` bytes into `buffer`; returns the count (0 at the end).
  virtual size_t read(char* buffer, size_t length) = 0;
  virtual size_t size() const = 0;
  virtual const char* data() const = 0;
  // Whether every byte was read (handed to the transfer).
  virtual bool fully_read() const = 0;
  // Back to the first byte.
  virtual void reset() = 0;
};

// An in-memory request body.
class HttpRequestBody : public Request {
 public:
  // Takes over the bytes of `data` (left empty).
  HttpRequestBody(std::vector<char>& data, ProgressCallback progress);
  // Copies min(length, bytes left) from the read position, then progress(false, copied).
  size_t read(char* buffer, size_t length) override;
  size_t size() const override { return data_.size(); }
  const char* data() const override { return data_.empty() ? nullptr : data_.data(); }
  bool fully_read() const override { return position_ >= data_.size(); }
  // Read position 0, then progress(true, 0).
  void reset() override;

 private:
  std::vector<char> data_;
  size_t position_ = 0;
  ProgressCallback progress_;
};

// Abstract base of response bodies. The content of a response with status 400 or above is kept
// as the error body; any other content goes to write().
class Response {
 public:
  virtual ~Response() = default;
  // restart: the earlier content is to be discarded first. Returns the bytes taken.
  virtual size_t write(const char* data, size_t length, bool restart) = 0;
  virtual std::string toString() const = 0;
  // Clears the error body; state 0.
  virtual void reset();

  // The status-aware entry point of the body callback: routes the chunk by the response code
  // read from `easy_handle` at the response's first chunk.
  size_t write_data(const char* data, size_t length, void* easy_handle);
  std::string get_error_body() const { return error_body_; }
  // Whether the answer outgrew what is kept in memory (kMaxAnswerBytes); the transfer was ended.
  bool too_large() const { return too_large_; }

 protected:
  // 0 nothing received yet, 1 content goes to write(), 2 content goes to the error body.
  int32_t state_ = 0;
  std::string error_body_;
  bool too_large_ = false;
};

// The response content in memory.
class NormalHttpResponseBody : public Response {
 public:
  size_t write(const char* data, size_t length, bool restart) override;
  std::string toString() const override;
  void reset() override;

 private:
  std::vector<char> data_;
};

// The response content written to a file. On a restart the file's earlier content is cut away;
// otherwise each chunk is appended at the file's position.
class FileHttpResponseBody : public Response {
 public:
  FileHttpResponseBody(std::shared_ptr<FileStream> file, ProgressCallback progress);
  size_t write(const char* data, size_t length, bool restart) override;
  std::string toString() const override { return ""; }
  // Clears the error body and state; the file keeps what it holds (a retry resumes from its
  // size, see EasyCurlWrapper::reset).
  void reset() override;

  const std::shared_ptr<FileStream>& file() const { return file_; }
  // Current size of the file (-1 when it cannot be told); leaves the position at the end.
  int64_t file_size() const;
  // Cuts the file to `size` bytes and sets the position there. False when it cannot.
  bool truncate(int64_t size) const;

 private:
  std::shared_ptr<FileStream> file_;
  ProgressCallback progress_;
};

// The one file part of a multipart form upload.
struct MimeData {
  std::shared_ptr<FileStream> file;
  ProgressCallback progress;  // required
  int64_t size = 0;           // bytes the part declares
};

struct HttpRequest {
  std::string url;      // the address; queries are appended when the handle is set up
  Queries queries;
  Headers headers;      // sent after the generic headers
  std::shared_ptr<HttpRequestBody> body;  // empty: no body
  std::shared_ptr<MimeData> mime_data;    // only for a multipart form upload
};

struct HttpResponse {
  std::shared_ptr<Response> header_body;  // receives every header line; may be empty
  std::shared_ptr<Response> body;         // receives the content; empty: discarded
};

}  // namespace tidewell
