/* PADDING_BYTES bytes of a known pattern, to give the image a chosen size. */
    .syntax unified
    .section .rodata.padding, "a"
    .global padding
    .global paddingSize
    .p2align 2
paddingSize:
    .word PADDING_BYTES
padding:
    .set index, 0
    .rept PADDING_BYTES
    .byte (index * 37 + 11) & 0xff
    .set index, index + 1
    .endr
