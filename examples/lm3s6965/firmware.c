/* Bare-metal example for QEMU's lm3s6965evb: greets on UART0, checks that the
 * whole image arrived intact, then idles. */
#include <stdint.h>

#define REG(address) (*(volatile uint32_t*)(address))

#define SYSCTL_RCGC1 REG(0x400FE104u)
#define UART0_DR REG(0x4000C000u)
#define UART0_FR REG(0x4000C018u)
#define UART0_IBRD REG(0x4000C024u)
#define UART0_FBRD REG(0x4000C028u)
#define UART0_LCRH REG(0x4000C02Cu)
#define UART0_CTL REG(0x4000C030u)

#define UART_FR_TXFF (1u << 5)

extern uint32_t __data_start, __data_end, __data_load, __bss_start, __bss_end, __stack_top;
extern const uint8_t padding[];
extern const uint32_t paddingSize;

void resetHandler(void);

__attribute__((section(".vectors"), used)) static void* const vectors[] = {
    &__stack_top,
    (void*)resetHandler,
};

/* Lives in .data, so the greeting also proves the flash-to-RAM copy worked. */
static char greeting[] = "Hello from the vuk example firmware on lm3s6965evb.\n";
static uint32_t bytesChecked;

static void uartInit(void) {
    SYSCTL_RCGC1 |= 1u; /* clock UART0 */
    UART0_CTL = 0;
    UART0_IBRD = 27; /* 115200 baud from 50 MHz */
    UART0_FBRD = 8;
    UART0_LCRH = 3u << 5;              /* 8 data bits, no parity, one stop bit */
    UART0_CTL = (1u << 0) | (1u << 8); /* UART and transmitter on */
}

static void uartPut(char c) {
    while (UART0_FR & UART_FR_TXFF) {
    }
    UART0_DR = (uint32_t)c;
}

static void uartPrint(const char* text) {
    while (*text) {
        uartPut(*text++);
    }
}

static void uartPrintDecimal(uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value);
    while (count) {
        uartPut(digits[--count]);
    }
}

/* The padding carries a known pattern (see padding.S); a mismatch means the
 * loader wrote a wrong or incomplete image. */
static int paddingIntact(void) {
    for (uint32_t i = 0; i < paddingSize; ++i) {
        if (padding[i] != (uint8_t)(i * 37u + 11u)) {
            return 0;
        }
        ++bytesChecked;
    }
    return 1;
}

void resetHandler(void) {
    for (uint32_t *src = &__data_load, *dst = &__data_start; dst < &__data_end;) {
        *dst++ = *src++;
    }
    for (uint32_t* dst = &__bss_start; dst < &__bss_end;) {
        *dst++ = 0;
    }
    uartInit();
    uartPrint(greeting);
    uartPrint(paddingIntact() ? "Image check passed: " : "Image check FAILED after ");
    uartPrintDecimal(bytesChecked);
    uartPrint(" bytes.\n");
    for (;;) {
        __asm__ volatile("wfi");
    }
}
