@ Boot monitor of the virtual S3CEV40.
@
@ At reset: watchdog off, every interrupt masked, memory controller set for
@ the board (16-bit ROM in bank 0, 8-bit devices in banks 1..3, 16-bit SDRAM
@ in bank 6), a stack for each exception mode below the RAM vector table,
@ every RAM vector slot filled with a routine that reports the slot to the
@ board and stops, then the image's entry point in Supervisor mode with IRQ
@ and FIQ disabled.
@
@ Every exception and interrupt is passed on through its RAM vector slot by
@ a trampoline that leaves the interrupted code's registers and the mode's
@ link register as they were: the handler sees exactly what the core gave
@ the vector, so its own `subs pc, lr, #4` resumes the interrupted code.

#include "rom_layout.h"

        .syntax unified
        .arm

        .equ  MODE_USR, 0x10
        .equ  MODE_FIQ, 0x11
        .equ  MODE_IRQ, 0x12
        .equ  MODE_SVC, 0x13
        .equ  MODE_ABT, 0x17
        .equ  MODE_UND, 0x1b
        .equ  MODE_SYS, 0x1f
        .equ  NO_INT,   0xc0          @ I and F set

        .equ  WTCON,    0x01D30000
        .equ  INTMSK,   0x01E0000C
        .equ  BWSCON,   0x01C80000

        .section .vectors, "ax"
        .global _start
_start:
        b     reset                   @ 0x00 reset
        b     exc_undef               @ 0x04 undefined instruction
        b     exc_swi                 @ 0x08 software interrupt
        b     exc_pabort              @ 0x0C prefetch abort
        b     exc_dabort              @ 0x10 data abort
        b     exc_reserved            @ 0x14 reserved
        b     exc_irq                 @ 0x18 IRQ (non-vectored mode)
        b     exc_fiq                 @ 0x1C FIQ (non-vectored mode)

@ Vectored mode: the interrupt controller answers the fetch at 0x18/0x1C
@ with a branch to the winning source's entry here.
        b     src_25                  @ 0x20 EINT0
        b     src_24                  @ 0x24 EINT1
        b     src_23                  @ 0x28 EINT2
        b     src_22                  @ 0x2C EINT3
        b     src_21                  @ 0x30 EINT4567
        b     src_20                  @ 0x34 TICK
        b     exc_reserved            @ 0x38
        b     exc_reserved            @ 0x3C
        b     src_19                  @ 0x40 ZDMA0
        b     src_18                  @ 0x44 ZDMA1
        b     src_17                  @ 0x48 BDMA0
        b     src_16                  @ 0x4C BDMA1
        b     src_15                  @ 0x50 WDT
        b     src_14                  @ 0x54 UERR01
        b     exc_reserved            @ 0x58
        b     exc_reserved            @ 0x5C
        b     src_13                  @ 0x60 TIMER0
        b     src_12                  @ 0x64 TIMER1
        b     src_11                  @ 0x68 TIMER2
        b     src_10                  @ 0x6C TIMER3
        b     src_9                   @ 0x70 TIMER4
        b     src_8                   @ 0x74 TIMER5
        b     exc_reserved            @ 0x78
        b     exc_reserved            @ 0x7C
        b     src_7                   @ 0x80 URXD0
        b     src_6                   @ 0x84 URXD1
        b     src_5                   @ 0x88 IIC
        b     src_4                   @ 0x8C SIO
        b     src_3                   @ 0x90 UTXD0
        b     src_2                   @ 0x94 UTXD1
        b     exc_reserved            @ 0x98
        b     exc_reserved            @ 0x9C
        b     src_1                   @ 0xA0 RTC
        .rept 7
        b     exc_reserved            @ 0xA4..0xBC
        .endr
        b     src_0                   @ 0xC0 ADC

        .org  ROM_ENTRY_WORD
entry_word:
        .word 0                       @ patched by the board
        .org  ROM_RETURN_TRAP
return_trap:
        b     return_trap             @ the board stops here when a called function returns
        .org  ROM_CODE_START

@ ------------------------------------------------------------------ dispatch
@ Room for the handler's address is made above the saved r0, so that one
@ ldm restores r0 and jumps, leaving sp as it was.
        .macro DISPATCH slot
        sub   sp, sp, #4
        stmfd sp!, {r0}
        ldr   r0, =(ROM_RAM_VECTORS + 4 * (\slot))
        ldr   r0, [r0]
        str   r0, [sp, #4]
        ldmfd sp!, {r0, pc}
        .endm

exc_undef:    DISPATCH 1
exc_swi:      DISPATCH 2
exc_pabort:   DISPATCH 3
exc_dabort:   DISPATCH 4
exc_reserved: DISPATCH 5
exc_irq:      DISPATCH 6
exc_fiq:      DISPATCH 7
        .ltorg

        .irp n, 0,1,2,3,4,5,6,7,8,9,10,11,12
src_\n: DISPATCH 8+\n
        .endr
        .ltorg
        .irp n, 13,14,15,16,17,18,19,20,21,22,23,24,25
src_\n: DISPATCH 8+\n
        .endr
        .ltorg

@ --------------------------------------------------------------------- reset
reset:
        @ The watchdog runs from reset and would restart the board.
        ldr   r0, =WTCON
        mov   r1, #0
        str   r1, [r0]

        ldr   r0, =INTMSK
        ldr   r1, =0x07ffffff
        str   r1, [r0]

        ldr   r0, =BWSCON
        adr   r1, memcfg
        ldmia r1!, {r2-r8}
        stmia r0!, {r2-r8}
        ldmia r1, {r2-r7}
        stmia r0, {r2-r7}

        msr   cpsr_c, #(MODE_IRQ | NO_INT)
        ldr   sp, =ROM_IRQ_STACK_TOP
        msr   cpsr_c, #(MODE_FIQ | NO_INT)
        ldr   sp, =ROM_FIQ_STACK_TOP
        msr   cpsr_c, #(MODE_ABT | NO_INT)
        ldr   sp, =ROM_ABT_STACK_TOP
        msr   cpsr_c, #(MODE_UND | NO_INT)
        ldr   sp, =ROM_UND_STACK_TOP
        msr   cpsr_c, #(MODE_SYS | NO_INT)
        ldr   sp, =ROM_USR_STACK_TOP
        msr   cpsr_c, #(MODE_SVC | NO_INT)
        ldr   sp, =ROM_SVC_STACK_TOP

        @ Every slot, reset and reserved words included, reports itself.
        ldr   r0, =ROM_RAM_VECTORS
        adr   r1, unhandled_0
        mov   r2, #RAM_VECTOR_SLOTS
1:      str   r1, [r0], #4
        add   r1, r1, #(unhandled_1 - unhandled_0)
        subs  r2, r2, #1
        bne   1b

        ldr   r12, =ROM_ENTRY_WORD
        ldr   r12, [r12]
        ldr   lr, =image_returned
        mov   r0, #0
        mov   r1, #0
        mov   r2, #0
        mov   r3, #0
        mov   r4, #0
        mov   r5, #0
        mov   r6, #0
        mov   r7, #0
        mov   r8, #0
        mov   r9, #0
        mov   r10, #0
        mov   r11, #0
        bx    r12
        .ltorg

@ BWSCON, BANKCON0..7, REFRESH, BANKSIZE, MRSRB6, MRSRB7.
memcfg:
        .word 0x11110002              @ banks 1..3 8-bit, 4..7 16-bit (bank 0 from the OM pins)
        .word 0x00000700, 0x00000700, 0x00000700, 0x00000700
        .word 0x00000700, 0x00000700
        .word 0x00018000, 0x00018000  @ banks 6, 7: SDRAM, Trcd 2 clocks, 8-bit columns
        .word 0x00ac0784              @ refresh on, period for the 8 MHz reset clock
        .word 0x00000016              @ SCLK on, bank 6/7 map 8 MB
        .word 0x00000020, 0x00000020  @ CAS latency 2

@ ------------------------------------------------------- unhandled exception
        .macro UNHANDLED k
unhandled_\k:
        stmfd sp!, {r0, r1}
        mov   r0, #\k
        b     unhandled_common
        .endm

        .irp k, 0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16
        UNHANDLED \k
        .endr
        .irp k, 17,18,19,20,21,22,23,24,25,26,27,28,29,30,31,32,33
        UNHANDLED \k
        .endr

unhandled_common:
        ldr   r1, =MONITOR_PORT
        str   lr, [r1, #MONITOR_LR]
        mrs   lr, spsr
        str   lr, [r1, #MONITOR_SPSR]
        str   r0, [r1, #MONITOR_REPORT]
2:      b     2b

@ The entry point returned: report r0 and stop.
image_returned:
        ldr   r1, =MONITOR_PORT
        str   r0, [r1, #MONITOR_RETURNED]
3:      b     3b
        .ltorg
