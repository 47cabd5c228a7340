#pragma once
// The vocabulary the HTTP client, the request engine and the transfer tasks share.
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace tidewell {

class CurlError;

// Outcome class of one request.
enum Error_type : int32_t {
  no_error = 1,
  network_error = 2,  // transport failure, time-out, or a server error of status 500 or above
  server_error = 3,   // status 400-499, 5xx with "url expired!", or a successful non-JSON answer
  user_canceled = 4,  // the request's cancellation token was cancelled
};

// Request class: selects the engine's queue and concurrency limit.
enum Request_type : int32_t {
  large_download = 0,  // downloads with more than 5242880 bytes left; bulk folder information
  small_download = 1,  // downloads with at most 5242880 bytes left
  block_upload = 2,    // blocks of a multipart upload
  form_upload = 3,     // direct (multipart form) uploads
  api_call = 4,        // every other service call
};

enum HttpMethod : int32_t {
  GET = 0,
  POST = 1,
  PUT = 2,
  DELETE = 3,
};

// (name, value) pairs in the caller's order.
using Headers = std::vector<std::pair<std::string, std::string>>;
using Queries = std::vector<std::pair<std::string, std::string>>;

// One retry check: true when this failure may be retried.
using CheckTaskError = std::function<bool(const CurlError&)>;
// restart true: the caller's byte count starts over; bytes: the bytes just moved.
using ProgressCallback = std::function<void(bool restart, int64_t bytes)>;

}  // namespace tidewell
