// Entry point of every test suite.
#include <gtest/gtest.h>

#include "api/logging.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tidewell::logging::configure_default_logger();
  return RUN_ALL_TESTS();
}
