// The floor of starting any process: an entry point that only exits.
#include "nolibc.h"

extern "C" [[noreturn]] void FloorMain(const long* /*stack*/) {
  ExitGroup(0);
}
