// Test driver: starts an embedded R, then runs every test.
#include <gtest/gtest.h>

#include <cstdlib>

#include <Rembedded.h>

#include "r_session.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  korvessa_test::start_r();
  int rc = RUN_ALL_TESTS();
  return rc;
}
