// The main function of every test program. Under CI=true a skipped test
// fails, with the reason it gave for skipping: a check that cannot fail
// there checks nothing. Elsewhere a skip passes and prints its reason, as
// GoogleTest does.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>

namespace {

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::strcmp(ci, "true") == 0;
}

// Turns a skip into a failure at the end of the test, before the result
// printer sees it (so that nothing, CTest included, reads it as a skip).
class SkipsFailInCi : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& test) override {
    const ::testing::TestResult& result = *test.result();
    if (!result.Skipped()) return;
    for (int i = 0; i < result.total_part_count(); ++i) {
      const ::testing::TestPartResult& part = result.GetTestPartResult(i);
      if (part.skipped()) {
        ADD_FAILURE_AT(part.file_name() ? part.file_name() : "", part.line_number())
            << "skipped under CI=true, which allows no skip: " << part.message();
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // GoogleTest calls the listeners' OnTestEnd in reverse order: one appended
  // after the result printer runs before it.
  if (running_in_ci()) ::testing::UnitTest::GetInstance()->listeners().Append(new SkipsFailInCi);
  return RUN_ALL_TESTS();
}
