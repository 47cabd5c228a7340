#pragma once
// Thread-safe source of random (version 4) UUID texts; the download tasks name their
// temporary files with it.
#include <boost/uuid/random_generator.hpp>

#include <mutex>
#include <string>

namespace tidewell {

class UuidGenerator {
 public:
  UuidGenerator();
  UuidGenerator(const UuidGenerator&) = delete;
  UuidGenerator& operator=(const UuidGenerator&) = delete;

  // 36 lower-case characters, groups of 8-4-4-4-12 hex digits joined by "-".
  std::string generate_uuid_str();

 private:
  std::mutex mutex_;
  boost::uuids::random_generator generator_;
};

}  // namespace tidewell
