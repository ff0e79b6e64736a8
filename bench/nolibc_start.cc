// The entry point of the floors without a C library. The kernel enters at
// _start with the stack pointer at argc; FloorMain gets that address, on a
// stack realigned for a call.
asm(".globl _start\n"
    "_start:\n"
    "  mov %rsp, %rdi\n"
    "  and $-16, %rsp\n"
    "  call FloorMain\n"
    "  hlt\n");
