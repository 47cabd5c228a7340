/*
 * Serialises threads on one mutex, because the Boost generator changes its state each time it is
 * called.
 */
#include "transfer_manager/uuid_generator.h"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tidewell {

UuidGenerator::UuidGenerator() = default;

std::string UuidGenerator::generate_uuid_str() {
  std::lock_guard<std::mutex> lock(mutex_);
  return boost::uuids::to_string(generator_());
}

}  // namespace tidewell
