#pragma once
// The error values of tidewell. Every failure that reaches a task record, the task store or
// JavaScript travels as the compact JSON text that one of these values builds once, in its
// constructor, and hands out through what().
#include <nlohmann/json.hpp>

#include <exception>
#include <stdexcept>
#include <string>

namespace tidewell {

class BaseError : public std::runtime_error {
 public:
  ~BaseError() override;

  // The error text: a compact JSON object, keys in ascending order.
  const char* what() const noexcept override;
  // The kind's name ("filesystem_error", "network_error", ...).
  virtual const std::string& get_type() const = 0;

 protected:
  BaseError();
  // Serialises `object` compactly into error_text. Bytes that are not valid UTF-8 are replaced
  // by U+FFFD so a foreign-encoded server text can never stop the error from being built.
  void set_error_text(const nlohmann::json& object);

  std::string error_text;
};

class FilesystemError : public BaseError {
 public:
  explicit FilesystemError(int error_code);
  const std::string& get_type() const override;
  int get_error_code() const;

 private:
  int error_code;
};

class NetworkError : public BaseError {
 public:
  NetworkError();
  const std::string& get_type() const override;

  // Logs "retry count = {}"; true for a NetworkError at most six times per process.
  static bool check_network_exception_ex(const std::exception& e);
};

class PartialFailureError : public BaseError {
 public:
  PartialFailureError();
  // The given text becomes the "type" of the error text; get_type() stays "partial_failure".
  explicit PartialFailureError(const std::string& type);
  const std::string& get_type() const override;
};

class ServerError : public BaseError {
 public:
  // `url` is kept without its query part.
  ServerError(const std::string& url, nlohmann::json response);
  // The response is parsed from `body` when `body_is_json`; a body that is not JSON (or not
  // meant as JSON) becomes {"error":"non-json response","raw_response":<body>}.
  ServerError(const std::string& url, const std::string& body, bool body_is_json);
  ~ServerError() override;

  const std::string& get_type() const override;
  nlohmann::json get_response() const;
  std::string get_url() const;
  // The response's "error" string ("" when absent); throws the JSON library's type error when
  // the response is not an object.
  std::string get_error_in_response() const;

  static bool is_auth_token_error(const ServerError& e);
  static bool is_retryable_transfer_error(const ServerError& e);
  static bool is_retryable_system_error(const ServerError& e);
  static bool is_archive_error(const ServerError& e);

 private:
  std::string url;
  nlohmann::json response;
};

class UnknownError : public BaseError {
 public:
  explicit UnknownError(const std::string& message);
  const std::string& get_type() const override;
};

class UserCanceled : public BaseError {
 public:
  UserCanceled();
  const std::string& get_type() const override;
};

}  // namespace tidewell
