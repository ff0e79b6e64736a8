// The copy that takes bytes from its input only once they are written:
// killed at any moment, every byte it looked at is in the output or still
// in the input.
#ifndef EAGERREAD_TAKE_H_
#define EAGERREAD_TAKE_H_

#include "copy.h"

// Copies fd into standard output a turn at a time: looks at what the
// input has, as how says, without taking it; writes that out; then takes
// from the input what was written, and no more. A turn is one write
// block, and ends at the last newline it holds, where it holds one,
// unless the input has brought nothing since the last turn: what a kill
// doubles is then whole lines. The rest is given back, and looked at
// again. Returns false, with nothing looked at, where the input cannot be
// looked at so; else true, with why the copy stopped in stop.
bool CopyTaking(int fd, ReadBy how, CopyStop& stop);

#endif  // EAGERREAD_TAKE_H_
