// Which file systems do what: their magic numbers, as the kernel's
// linux/magic.h names them, and the lists that each question reads.

#include "filesystems.h"

namespace {

// Answers yes-or-no questions about a file system by matching its type number against fixed lists;
// it keeps no state, asks the kernel nothing, and a type on no list gets false.
constexpr unsigned long kProcMagic = 0x9fa0;
constexpr unsigned long kSysfsMagic = 0x62656572;
constexpr unsigned long kCgroupMagic = 0x27e0eb;
constexpr unsigned long kCgroup2Magic = 0x63677270;
constexpr unsigned long kTracefsMagic = 0x74726163;
// Bit 31 is set here, as in kBpfMagic and kEfivarfsMagic: a signed 32-bit type widened to a 64-bit
// unsigned long would become 0xffffffff958458f6 and match no case.
constexpr unsigned long kHugetlbfsMagic = 0x958458f6;
constexpr unsigned long kSecurityfsMagic = 0x73636673;
constexpr unsigned long kDebugfsMagic = 0x64626720;
constexpr unsigned long kConfigfsMagic = 0x62656570;
constexpr unsigned long kBpfMagic = 0xcafe4a11;
constexpr unsigned long kPstoreMagic = 0x6165676c;
constexpr unsigned long kEfivarfsMagic = 0xde5e81e4;
constexpr unsigned long kFuseMagic = 0x65735546;
constexpr unsigned long kOverlayfsMagic = 0x794c7630;
constexpr unsigned long kXfsMagic = 0x58465342;

}  // namespace

bool RefusesDirect(unsigned long type) {
  switch (type) {
    case kProcMagic:
    case kSysfsMagic:
    case kCgroupMagic:
    case kCgroup2Magic:
    case kTracefsMagic:
    case kHugetlbfsMagic:
    case kSecurityfsMagic:
    case kDebugfsMagic:
    case kConfigfsMagic:
    case kBpfMagic:
    case kPstoreMagic:
    case kEfivarfsMagic:
      return true;
    default:
      return false;
  }
}

// Overlayfs gets true whatever lies beneath it, as the type alone cannot tell.
bool MakesItsData(unsigned long type) {
  switch (type) {
    case kProcMagic:
    case kTracefsMagic:
    case kDebugfsMagic:
    case kFuseMagic:
    case kOverlayfsMagic:
      return true;
    default:
      return false;
  }
}

// Overlayfs over XFS gets false: only the number passed in counts.
bool UnsharesBlocks(unsigned long type) {
  return type == kXfsMagic;
}
