/*
 * Turns a finished run into test failures that say what differed. ExpectExit() checks how the run
 * ended and hands its output to SameBytes(), while ExpectExitSaying() first settles the error
 * line, whose wording may vary, and leaves the rest to ExpectExit().
 */
#include "checks.h"

#include <cerrno>
#include <cstring>

namespace eagerread_test {

::testing::AssertionResult SameBytes(const std::string& want,
                                     const std::string& got) {
  // Stops at the first mismatch or at the shorter string's end: want "ab" with got "abc" stops at
  // 2, and is reported as want end, got 99.
  size_t i = 0;
  while (i < want.size() && i < got.size() && want[i] == got[i])
    ++i;
  if (i == want.size() && i == got.size())
    return ::testing::AssertionSuccess();
  auto show = [](const std::string& s, size_t at) {
    // Through unsigned char, so that byte 0xFF shows as 255 and not as -1.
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
  EXPECT_FALSE(r.timed_out) << "killed after " << kTimeLimitMs << " ms";
  EXPECT_EQ(r.signal, 0);
  EXPECT_TRUE(SameBytes(out, r.out));
  EXPECT_EQ(r.err, err);
  EXPECT_EQ(r.exit_status, status);
}

namespace {

// musl's words, where they are not glibc's, for the errors tests give.
struct MuslWords {
  int error;
  const char* text;
};
const MuslWords kMuslWords[] = {
    {EIO, "I/O error"},
    {EBUSY, "Resource busy"},
    {EMFILE, "No file descriptors available"},
    {EDQUOT, "Quota exceeded"},
};

}  // namespace

void ExpectExitSaying(const RunResult& r, const std::string& out, int status,
                      const std::string& prefix, int error) {
  std::string glibc = prefix + std::strerror(error) + "\n";
  // An error missing from the table keeps this one wording for both.
  std::string musl = glibc;
  for (const MuslWords& w : kMuslWords) {
    if (w.error == error)
      musl = prefix + w.text + "\n";
  }
  EXPECT_TRUE(r.err == glibc || r.err == musl)
      << r.err << " is neither " << glibc << " nor " << musl;
  // Standard error is compared with itself here, as it was judged above.
  ExpectExit(r, out, status, r.err);
}

}  // namespace eagerread_test
