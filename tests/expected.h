// What the tool is expected to print and return, shared by the test files.
#ifndef EAGERREAD_TESTS_EXPECTED_H_
#define EAGERREAD_TESTS_EXPECTED_H_

#include <cstddef>
#include <string>

namespace eagerread_test {

inline const std::string kUsageTail =
    " <filename>\nReads the content of a file, but doesn't wait for input\n";
inline const std::string kOpenFailed = "Open would block\n";
inline const std::string kWouldBlock =
    "Normally I'd block, but you told me not to\n";
inline const std::string kWriteFailed = "Write failed\n";
inline const std::string kInputIsOutput = "Input file is output file\n";

constexpr int kFailure = 255;

// eagerdrain's.
inline const std::string kDrainUsage = "Usage: eagerdrain [--] FILE...\n";
inline const std::string kDrainWriteError = "eagerdrain: write error: ";
constexpr int kDrainFailure = 1;
constexpr int kDrainUsageError = 2;
// The size of each read the tool asks for.
constexpr size_t kChunk = 4096;

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_EXPECTED_H_
