#pragma once
// Fixed addresses of the boot monitor ROM, shared by its assembly source and
// the board. Plain #defines so that the assembler can include this file too.

// Vectors: 0x00..0x1C the core's exceptions, 0x20..0xC0 the interrupt
// controller's per-source vectors.
#define ROM_ENTRY_WORD    0x000000C4  // image entry point, patched by the board before reset
#define ROM_RETURN_TRAP   0x000000C8  // return address the board gives to functions it calls
#define ROM_CODE_START    0x000000D0

// Stacks, each growing down from its top, below the RAM vector table.
#define ROM_RAM_VECTORS   0x0C7FFF00
#define ROM_IRQ_STACK_TOP 0x0C7FFF00  // 2 KB
#define ROM_FIQ_STACK_TOP 0x0C7FF700  // 1 KB
#define ROM_ABT_STACK_TOP 0x0C7FF300  // 1 KB
#define ROM_UND_STACK_TOP 0x0C7FEF00  // 1 KB
#define ROM_SVC_STACK_TOP 0x0C7FEB00  // 64 KB
#define ROM_USR_STACK_TOP 0x0C7EEB00  // User and System, 64 KB
#define ROM_STACK_BOTTOM  0x0C7DEB00

// The monitor port: an emulator-only device in an unused bank through which
// the ROM reports to the board (never to the firmware's UART).
#define MONITOR_PORT        0x0BFFF000
#define MONITOR_REPORT      0x0  // write: slot index of an unhandled exception (stops the run)
#define MONITOR_LR          0x4  // write: link register of that exception, before the report
#define MONITOR_SPSR        0x8  // write: saved status register, before the report
#define MONITOR_RETURNED    0xC  // write: r0 of an image whose entry point returned (stops the run)

// RAM vector table: 8 exception slots then 26 source slots.
#define RAM_VECTOR_SLOTS  34
