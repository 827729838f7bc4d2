// The main of every GoogleTest binary of the suite (rc_test). GoogleTest marks the tests of a suite
// whose SetUpTestSuite failed as skipped, and ctest's usual way of seeing a skip, the "[  SKIPPED ]"
// in the output, then reports a failed start of a broker as tests skipped. Here a skip is told by the
// exit status instead: 77 (ctest's SKIP_RETURN_CODE in rc_test) when every test that ran was skipped
// and nothing failed; a failure, in a test or around it, is status 1 as ever.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status == 0 && unit.test_to_run_count() > 0 && unit.skipped_test_count() == unit.test_to_run_count()) {
    return 77;
  }
  return status;
}
