/* Erased flash (all bits set) for QEMU's -kernel: its reset vector reads
 * 0xFFFFFFFF, so the core comes out of reset in Thumb state as on a blank chip. */
    .section .text
    .fill 1024, 1, 0xff
