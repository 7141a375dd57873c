# The smallest 32-bit x86 Linux program: it exits with status 0.
# scripts/runs-32-bit-code runs it to learn whether this machine runs 32-bit
# code at all.
    .globl _start
_start:
    movl $1, %eax       # exit
    xorl %ebx, %ebx     # status 0
    int $0x80
