#pragma once
// What the SHA-1 tests of the filesystem suites share: a reference digest and an opened stream.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "filesystem/filesystem.h"

namespace tidewell::test {

// Reference digest of a whole buffer in one call, in lower-case hex.
inline std::string sha1_of(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha1(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}

inline std::shared_ptr<FileStream> open_stream(const std::filesystem::path& path, const std::string& mode = "rb") {
  auto stream = std::make_shared<FileStream>();
  EXPECT_TRUE(stream->open(path, mode)) << path;
  return stream;
}

}  // namespace tidewell::test
