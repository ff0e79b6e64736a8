// Assertions on what a run of the tool gave, shared by the test files.
#ifndef EAGERREAD_TESTS_CHECKS_H_
#define EAGERREAD_TESTS_CHECKS_H_

#include <string>

#include <gtest/gtest.h>

#include "process.h"

namespace eagerread_test {

// Whether got is want, byte for byte; else where they first differ.
::testing::AssertionResult SameBytes(const std::string& want,
                                     const std::string& got);

// The run ended by itself, with this standard output (empty when it was
// handed a descriptor), standard error and status.
void ExpectExit(const RunResult& r, const std::string& out, int status,
                const std::string& err = "");

// The run ended by itself, with this standard output and status, and
// standard error one line: prefix, then what either C library says for
// error, since glibc's words and musl's differ for some errors.
void ExpectExitSaying(const RunResult& r, const std::string& out, int status,
                      const std::string& prefix, int error);

}  // namespace eagerread_test

#endif  // EAGERREAD_TESTS_CHECKS_H_
