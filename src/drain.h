// eagerdrain's copy of one FILE, and what came of it.
#ifndef EAGERREAD_DRAIN_H_
#define EAGERREAD_DRAIN_H_

#include "copy.h"

// Why a FILE was not copied: kCopied where it was, else an errno or one
// of eagerdrain's own reasons.
constexpr int kCopied = 0;
constexpr int kFeedsItself = -1;
constexpr int kRefusedMaster = -2;

// What came of a FILE: its reason, and the error of a write that failed,
// which ends eagerdrain, or 0.
struct Outcome {
  int reason;
  int write_error;
};

// The words of a reason, for its message.
const char* Reason(int reason);

// Where a copy's input comes from: a description the caller handed over,
// or one of eagerdrain's own opened by the FILE's name.
enum class Given { kHandedOver, kByName };

// Copies fd, unless writing standard output would feed it. A read that
// would wait ends the copy as one that reached the end does.
Outcome Copy(int fd, ReadBy how, Given given);

// Opens path without waiting, copies it and closes it.
Outcome CopyOpened(const char* path);

#endif  // EAGERREAD_DRAIN_H_
