// Entry point of every test suite.
#include <gtest/gtest.h>

#include "api/logging.h"
#include "support/log_capture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  tidewell::logging::configure_default_logger();
  tidewell::test::LogCapture::install();
  return RUN_ALL_TESTS();
}
