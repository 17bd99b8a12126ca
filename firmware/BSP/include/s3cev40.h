#ifndef S3CEV40_H
#define S3CEV40_H

// Embest S3CEV40 board: memory map, board devices, RAM vector table.

#include "common_types.h"
#include "s3c44b0x.h"

#define ROM_START_ADDRESS 0x00000000U
#define ROM_END_ADDRESS   0x001FFFFFU
#define ROM_SIZE          (ROM_END_ADDRESS - ROM_START_ADDRESS + 1)

#define DEVICES_START     0x01C00000U
#define DEVICES_END       0x0BFFFFFFU

#define RAM_START_ADDRESS 0x0C000000U
#define RAM_END_ADDRESS   0x0C7FFFFFU
#define RAM_SIZE          (RAM_END_ADDRESS - RAM_START_ADDRESS + 1)

#define SP_START_ADDRESS  0x10000000U
#define SP_END_ADDRESS    0x100001FFU
#define SP_SIZE           (SP_END_ADDRESS - SP_START_ADDRESS + 1)

#define CACHE_LRU_START   0x10004000U
#define CACHE_LRU_END     0x100047FFU

#define CPU   "S3C44B0X"
#define CLKIN 8000000U

// The boot monitor's mode stacks sit right below the RAM vector table: IRQ
// 2 KB, FIQ, abort and undefined 1 KB each, supervisor and system 64 KB
// each. The heap never hands out this RAM.
#define ISR_STARTADDRESS  0x0C7FFF00U
#define STACKS_SIZE       0x21400U
#define HEAP_END_ADDRESS  (ISR_STARTADDRESS - STACKS_SIZE)

// 7-segment latch (bank 1) and keypad (bank 3), both 8 bits wide.
#define SEGS        (*(volatile uint8 *)0x02140000)
#define KEYPAD_ADDR ((volatile uint8 *)0x06000000)

// Debounce times in ms.
#define KEYPAD_KEYDOWN_DELAY 30
#define KEYPAD_KEYUP_DELAY   100
#define PB_KEYDOWN_DELAY     30
#define PB_KEYUP_DELAY       100
#define TS_DOWN_DELAY        20

// Board names of the EINT4..EINT7 bits of EXTINTPND.
#define BIT_IDE_DMACK (1U << 0)
#define BIT_IDE_INTRQ (1U << 1)
#define BIT_LEFTPB    (1U << 2)
#define BIT_RIGHTPB   (1U << 3)

// Board names of interrupt sources.
#define BIT_WHEELEMULATOR BIT_TIMER4
#define BIT_PB            BIT_EINT4567
#define BIT_ETHERNET      BIT_EINT3
#define BIT_TS            BIT_EINT2
#define BIT_KEYPAD        BIT_EINT1
#define BIT_USB           BIT_EINT0

// RAM vector table: the boot monitor jumps to the address held in a slot.
// Exception slots follow the core's vectors (the word at +0x14 is reserved
// and never written); source n has its slot at +0x20 + 4n.
#define ISR_SLOT(off) (*(volatile uint32 *)(ISR_STARTADDRESS + (off)))

#define pISR_RESET    ISR_SLOT(0x00)
#define pISR_UNDEF    ISR_SLOT(0x04)
#define pISR_SWI      ISR_SLOT(0x08)
#define pISR_PABORT   ISR_SLOT(0x0C)
#define pISR_DABORT   ISR_SLOT(0x10)
#define pISR_IRQ      ISR_SLOT(0x18)
#define pISR_FIQ      ISR_SLOT(0x1C)
#define pISR_ADC      ISR_SLOT(0x20)
#define pISR_RTC      ISR_SLOT(0x24)
#define pISR_UTXD1    ISR_SLOT(0x28)
#define pISR_UTXD0    ISR_SLOT(0x2C)
#define pISR_SIO      ISR_SLOT(0x30)
#define pISR_IIC      ISR_SLOT(0x34)
#define pISR_URXD1    ISR_SLOT(0x38)
#define pISR_URXD0    ISR_SLOT(0x3C)
#define pISR_TIMER5   ISR_SLOT(0x40)
#define pISR_TIMER4   ISR_SLOT(0x44)
#define pISR_TIMER3   ISR_SLOT(0x48)
#define pISR_TIMER2   ISR_SLOT(0x4C)
#define pISR_TIMER1   ISR_SLOT(0x50)
#define pISR_TIMER0   ISR_SLOT(0x54)
#define pISR_UERR01   ISR_SLOT(0x58)
#define pISR_WDT      ISR_SLOT(0x5C)
#define pISR_BDMA1    ISR_SLOT(0x60)
#define pISR_BDMA0    ISR_SLOT(0x64)
#define pISR_ZDMA1    ISR_SLOT(0x68)
#define pISR_ZDMA0    ISR_SLOT(0x6C)
#define pISR_TICK     ISR_SLOT(0x70)
#define pISR_PB       ISR_SLOT(0x74)
#define pISR_ETHERNET ISR_SLOT(0x78)
#define pISR_TS       ISR_SLOT(0x7C)
#define pISR_KEYPAD   ISR_SLOT(0x80)
#define pISR_USB      ISR_SLOT(0x84)

// Handler address as stored in a slot.
#define ISR_ADDR(isr) ((uint32)(isr))

#endif
