/* Stellaris LM3S6965: 256 KiB flash at 0, 64 KiB SRAM at 0x20000000. */
MEMORY
{
    FLASH (rx) : ORIGIN = 0x00000000, LENGTH = 256K
    RAM (rwx) : ORIGIN = 0x20000000, LENGTH = 64K
}

ENTRY(resetHandler)

PHDRS
{
    text PT_LOAD;
    data PT_LOAD;
}

SECTIONS
{
    .vectors : { KEEP(*(.vectors)) } > FLASH :text
    .text : { *(.text .text.*) } > FLASH :text
    .rodata : { *(.rodata .rodata.*) } > FLASH :text

    /* Initialised data lives in flash and is copied to RAM at reset. */
    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > RAM AT > FLASH :data
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > RAM :NONE

    __stack_top = ORIGIN(RAM) + LENGTH(RAM);

    /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
