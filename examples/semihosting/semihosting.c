/* Test firmware for `vuk-gdb load --run` on QEMU's lm3s6965evb: talks to the
 * debugger through ARM semihosting, which QEMU turns into GDB File-I/O requests
 * with -semihosting-config enable=on,target=gdb. Built in variants:
 *   LINES         numbered lines written to standard output
 *   READ_INPUT    1: read a line from standard input, echo it, and exit with
 *                 the number it starts with (EXIT_CODE when it has none)
 *   EXIT_CODE     exit code otherwise
 *   SPIN          1: loop for ever after the lines instead of exiting
 *   BULK_BYTES    bytes written in BULK_BLOCK-byte writes before the lines
 *   UART_TEXT     also written to UART0, for output relayed by the server */
#include <stdint.h>

#ifndef LINES
#define LINES 3
#endif
#ifndef READ_INPUT
#define READ_INPUT 0
#endif
#ifndef EXIT_CODE
#define EXIT_CODE 0
#endif
#ifndef SPIN
#define SPIN 0
#endif
#ifndef BULK_BYTES
#define BULK_BYTES 0
#endif
#ifndef BULK_BLOCK
#define BULK_BLOCK 256
#endif

#define SYS_OPEN 0x01
#define SYS_WRITE 0x05
#define SYS_READ 0x06
#define SYS_EXIT_EXTENDED 0x20
#define ADP_STOPPED_APPLICATION_EXIT 0x20026

#define REG(address) (*(volatile uint32_t*)(address))
#define SYSCTL_RCGC1 REG(0x400FE104u)
#define UART0_DR REG(0x4000C000u)
#define UART0_FR REG(0x4000C018u)
#define UART0_CTL REG(0x4000C030u)
#define UART_FR_TXFF (1u << 5)

extern uint32_t __data_start, __data_end, __data_load, __bss_start, __bss_end, __stack_top;

void resetHandler(void);

__attribute__((section(".vectors"), used)) static void* const vectors[] = {
    &__stack_top,
    (void*)resetHandler,
};

static int semihost(int operation, const void* block) {
    register int r0 __asm__("r0") = operation;
    register const void* r1 __asm__("r1") = block;
    __asm__ volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

/* ":tt" is the debugger's console; modes 0 and 4 pick its input and output. */
static int openConsole(uint32_t mode) {
    const uint32_t block[3] = {(uint32_t) ":tt", mode, 3};
    return semihost(SYS_OPEN, block);
}

static void writeAll(int fd, const char* data, uint32_t length) {
    while (length) {
        const uint32_t block[3] = {(uint32_t)fd, (uint32_t)data, length};
        const uint32_t left = (uint32_t)semihost(SYS_WRITE, block);
        if (left >= length) {
            return; /* nothing written: the debugger refused */
        }
        data += length - left;
        length = left;
    }
}

static uint32_t textLength(const char* text) {
    uint32_t length = 0;
    while (text[length]) {
        ++length;
    }
    return length;
}

static void writeText(int fd, const char* text) { writeAll(fd, text, textLength(text)); }

static char* appendDecimal(char* at, uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (count) {
        *at++ = digits[--count];
    }
    return at;
}

static void exitWith(uint32_t code) {
    const uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, code};
    semihost(SYS_EXIT_EXTENDED, block);
}

#ifdef UART_TEXT
static void uartPrint(const char* text) {
    SYSCTL_RCGC1 |= 1u;
    UART0_CTL = (1u << 0) | (1u << 8);
    for (; *text; ++text) {
        while (UART0_FR & UART_FR_TXFF) {
        }
        UART0_DR = (uint32_t)*text;
    }
}
#endif

static void writeBulk(int fd) {
    static char block[BULK_BLOCK];
    const uint32_t total = BULK_BYTES; /* a variable: 0 would make the loop test constant */
    for (uint32_t i = 0; i < sizeof block; ++i) {
        block[i] = (char)(i % 64 == 63 ? '\n' : 'a' + i % 26);
    }
    for (uint32_t done = 0; done < total; done += sizeof block) {
        writeAll(fd, block, sizeof block);
    }
}

/* The first line of input, echoed; its leading number becomes the exit code. */
static uint32_t echoInput(int in, int out, uint32_t code) {
    static char line[128];
    const uint32_t block[3] = {(uint32_t)in, (uint32_t)line, sizeof line - 1};
    const uint32_t left = (uint32_t)semihost(SYS_READ, block);
    const uint32_t length = left <= sizeof line - 1 ? sizeof line - 1 - left : 0;
    line[length] = '\0';
    writeText(out, "input: ");
    writeAll(out, line, length);
    if (length == 0 || line[length - 1] != '\n') {
        writeText(out, "\n");
    }
    if (length && line[0] >= '0' && line[0] <= '9') {
        code = 0;
        for (uint32_t i = 0; i < length && line[i] >= '0' && line[i] <= '9'; ++i) {
            code = code * 10 + (uint32_t)(line[i] - '0');
        }
    }
    return code;
}

void resetHandler(void) {
    for (uint32_t *src = &__data_load, *dst = &__data_start; dst < &__data_end;) {
        *dst++ = *src++;
    }
    for (uint32_t* dst = &__bss_start; dst < &__bss_end;) {
        *dst++ = 0;
    }
#ifdef UART_TEXT
    uartPrint(UART_TEXT);
#endif
    const int out = openConsole(4);
    if (BULK_BYTES) {
        writeBulk(out);
    }
    for (uint32_t i = 1; i <= LINES; ++i) {
        char line[16] = {'l', 'i', 'n', 'e', ' '};
        char* end = appendDecimal(line + 5, i);
        *end++ = '\n';
        writeAll(out, line, (uint32_t)(end - line));
    }
    uint32_t code = EXIT_CODE;
    if (READ_INPUT) {
        code = echoInput(openConsole(0), out, code);
    }
    while (SPIN) {
    }
    exitWith(code);
    for (;;) {
    }
}
