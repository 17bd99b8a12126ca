@ Start-up of the bare test programs: a stack at the top of RAM, .bss
@ cleared, program_main(r0) called in whatever state it was compiled for, and its
@ result reported with SWI 0xDE (result in r0), which the host catches.
        .syntax unified
        .section .text.start, "ax"
        .arm
        .global _start
_start:
        ldr     sp, =__stack_top
        ldr     r4, =__bss_start
        ldr     r5, =__bss_end
        mov     r6, #0
1:      cmp     r4, r5
        strlo   r6, [r4], #4
        blo     1b
        ldr     r1, =program_main
        mov     lr, pc
        bx      r1
        swi     0xde
2:      b       2b
        .pool
