/*
 * Turns a finished run into test failures that name the first differing byte instead of dumping
 * whole streams.
 */
#include "checks.h"

namespace eagerread_test {

::testing::AssertionResult SameBytes(const std::string& want,
                                     const std::string& got) {
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i])
    ++i;
  // i is now the common prefix's length: "abc" against "ab" stops at 2, which is not want's size,
  // so it fails, showing 99 against "end".
  if (i == want.size() && i == got.size())
    return ::testing::AssertionSuccess();
  auto show = [](const std::string& s, size_t at) {
    // Without the cast, a byte of 0xff could print as -1.
    return at < s.size() ? std::to_string(static_cast<unsigned char>(s[at]))
                         : std::string("end");
  };
  return ::testing::AssertionFailure()
         << "want " << want.size() << " bytes, got " << got.size()
         << "; first difference at offset " << i << ": want " << show(want, i)
         << ", got " << show(got, i);
}

void ExpectExit(const RunResult& r, const std::string& out, int status,
                const std::string& err) {
  // EXPECT, not ASSERT: a killed run still reports its output and errors.
  EXPECT_FALSE(r.timed_out) << "killed after " << kTimeLimitMs << " ms";
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(SameBytes(out, r.out));
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.exit_status, status);
}

}  // namespace eagerread_test
