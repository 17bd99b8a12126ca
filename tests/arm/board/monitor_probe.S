@ Exercises the boot monitor: exceptions and interrupts dispatched through
@ the RAM vector table, with the interrupted code's registers intact.
@
@ Entered at `start`, it counts its boots and spins in `main_loop`, which
@ holds known values in r0..r12 and lr and checks them on every pass: an
@ interrupt that changed any of them sets `corrupted`. The functions below
@ are called by the tests; each handler writes a record:
@   word 0 count, 1 CPSR, 2 SPSR, 3 lr, 4 SWI comment, 5 sp.

        .syntax unified
        .arm

        .equ  SLOTS,     0x0C7FFF00
        .equ  pISR_UNDEF, SLOTS + 0x04
        .equ  pISR_SWI,  SLOTS + 0x08
        .equ  pISR_DABORT, SLOTS + 0x10
        .equ  pISR_IRQ,  SLOTS + 0x18
        .equ  pISR_KEYPAD, SLOTS + 0x80
        .equ  INTCON,    0x01E00000
        .equ  INTMOD,    0x01E00008
        .equ  INTMSK,    0x01E0000C
        .equ  I_ISPC,    0x01E00024
        .equ  PCONG,     0x01D20040
        .equ  PUPG,      0x01D20048
        .equ  PDATG,     0x01D20044
        .equ  EXTINT,    0x01D20050
        .equ  WTCON,     0x01D30000
        .equ  WTDAT,     0x01D30004
        .equ  WTCNT,     0x01D30008
        .equ  BIT_EINT1, 1 << 24
        .equ  BIT_GLOBAL, 1 << 26

        .text
        .global start
start:
        ldr   r0, =boots
        ldr   r1, [r0]
        add   r1, r1, #1
        str   r1, [r0]
        msr   cpsr_c, #0x53           @ Supervisor, IRQ on, FIQ off
        mov   r0, #0x10
        mov   r1, #0x11
        mov   r2, #0x12
        mov   r3, #0x13
        mov   r4, #0x14
        mov   r5, #0x15
        mov   r6, #0x16
        mov   r7, #0x17
        mov   r8, #0x18
        mov   r9, #0x19
        mov   r10, #0x1a
        mov   r11, #0x1b
        mov   r12, #0x1c
        mov   lr, #0x1e
        .global main_loop
main_loop:
        cmp   r0, #0x10
        cmpeq r1, #0x11
        cmpeq r2, #0x12
        cmpeq r3, #0x13
        cmpeq r4, #0x14
        cmpeq r5, #0x15
        cmpeq r6, #0x16
        cmpeq r7, #0x17
        cmpeq r8, #0x18
        cmpeq r9, #0x19
        cmpeq r10, #0x1a
        cmpeq r11, #0x1b
        cmpeq r12, #0x1c
        cmpeq lr, #0x1e
        beq   main_loop
        ldr   r0, =corrupted
        mov   r1, #1
        str   r1, [r0]
1:      b     1b

@ Puts known values in r4..r11, runs the code at r0 (a trapping
@ instruction), and returns 0 if r4..r11 and sp came back unchanged.
        .macro AROUND site
        stmfd sp!, {r4-r11, lr}
        ldr   r4, =0x44444444
        ldr   r5, =0x55555555
        ldr   r6, =0x66666666
        ldr   r7, =0x77777777
        ldr   r8, =0x88888888
        ldr   r9, =0x99999999
        ldr   r10, =0xaaaaaaaa
        ldr   r11, =0xbbbbbbbb
        mov   r12, sp
        .global \site
\site:
        .endm

        .macro CHECK
        mov   r0, #0
        cmp   r12, sp
        ldreq r1, =0x44444444
        cmpeq r4, r1
        ldreq r1, =0x55555555
        cmpeq r5, r1
        ldreq r1, =0x66666666
        cmpeq r6, r1
        ldreq r1, =0x77777777
        cmpeq r7, r1
        ldreq r1, =0x88888888
        cmpeq r8, r1
        ldreq r1, =0x99999999
        cmpeq r9, r1
        ldreq r1, =0xaaaaaaaa
        cmpeq r10, r1
        ldreq r1, =0xbbbbbbbb
        cmpeq r11, r1
        movne r0, #1
        ldmfd sp!, {r4-r11, pc}
        .ltorg
        .endm

        .global do_swi
do_swi:
        AROUND swi_site
        swi   0x42
        CHECK

        .global do_undef
do_undef:
        AROUND undef_site
        .word 0xe7f000f0              @ permanently undefined
        CHECK

        .global do_dabort
do_dabort:
        ldr   r0, =0x20000000         @ nothing is mapped there
        AROUND dabort_site
        ldr   r1, [r0]
        CHECK

@ Handlers: save what they use, record, return past the trapping instruction.
        .macro RECORD rec
        stmfd sp!, {r0-r3}
        ldr   r0, =\rec
        ldr   r1, [r0]
        add   r1, r1, #1
        str   r1, [r0]
        mrs   r1, cpsr
        str   r1, [r0, #4]
        mrs   r1, spsr
        str   r1, [r0, #8]
        str   lr, [r0, #12]
        add   r1, sp, #16
        str   r1, [r0, #20]
        .endm

        .global swi_handler
swi_handler:
        RECORD swi_rec
        ldr   r1, [lr, #-4]
        bic   r1, r1, #0xff000000
        str   r1, [r0, #16]
        ldmfd sp!, {r0-r3}
        movs  pc, lr

        .global undef_handler
undef_handler:
        RECORD undef_rec
        ldmfd sp!, {r0-r3}
        movs  pc, lr

        .global dabort_handler
dabort_handler:
        RECORD dabort_rec
        ldmfd sp!, {r0-r3}
        subs  pc, lr, #4

@ irq_setup(vectored): EINT1 on a falling edge (a key going down) to
@ irq_first, through the keypad's slot (vectored) or the IRQ slot.
        .global irq_setup
irq_setup:
        ldr   r1, =irq_slot
        cmp   r0, #0
        ldrne r2, =pISR_KEYPAD
        ldreq r2, =pISR_IRQ
        str   r2, [r1]
        ldr   r3, =irq_first
        str   r3, [r2]
        ldr   r1, =PCONG
        ldr   r2, [r1]
        orr   r2, r2, #0xc
        str   r2, [r1]
        ldr   r1, =PUPG
        ldr   r2, [r1]
        bic   r2, r2, #0x2
        str   r2, [r1]
        ldr   r1, =EXTINT
        ldr   r2, [r1]
        bic   r2, r2, #0x70
        orr   r2, r2, #0x20
        str   r2, [r1]
        ldr   r1, =INTMOD
        mov   r2, #0
        str   r2, [r1]
        ldr   r1, =INTCON
        cmp   r0, #0
        moveq r2, #0x5                @ non-vectored, IRQ on, FIQ off
        movne r2, #0x1                @ vectored, IRQ on, FIQ off
        str   r2, [r1]
        ldr   r1, =I_ISPC
        ldr   r2, =BIT_EINT1
        str   r2, [r1]
        ldr   r1, =INTMSK
        ldr   r2, [r1]
        bic   r2, r2, #(BIT_EINT1 | BIT_GLOBAL)
        str   r2, [r1]
        bx    lr

@ The first keypad interrupt hands the slot over to irq_second.
irq_first:
        RECORD irq_first_rec
        ldr   r0, =irq_slot
        ldr   r0, [r0]
        ldr   r1, =irq_second
        str   r1, [r0]
        b     irq_done
irq_second:
        RECORD irq_second_rec
irq_done:
        ldr   r0, =I_ISPC
        ldr   r1, =BIT_EINT1
        str   r1, [r0]
        ldmfd sp!, {r0-r3}
        subs  pc, lr, #4

@ wait_key(): polls the keypad's line (PG1) until a key goes down, then
@ sets key_seen and spins.
        .global wait_key, key_done
wait_key:
        ldr   r1, =PDATG
1:      ldr   r2, [r1]
        tst   r2, #0x2
        bne   1b
        ldr   r1, =key_seen
        mov   r2, #1
        str   r2, [r1]
key_done:
        b     key_done

@ add4(a, b, c, d) and, in Thumb state, thumb_sub(a, b).
        .global add4
add4:
        add   r0, r0, r1
        add   r0, r0, r2
        add   r0, r0, r3
        bx    lr
        .thumb
        .thumb_func
        .global thumb_sub
thumb_sub:
        subs  r0, r0, r1
        bx    lr
        .arm

@ watchdog_arm(): a time-out of 256 counts at MCLK/16 with reset enabled.
        .global watchdog_arm
watchdog_arm:
        ldr   r1, =WTDAT
        mov   r2, #0x100
        str   r2, [r1]
        ldr   r1, =WTCNT
        str   r2, [r1]
        ldr   r1, =WTCON
        mov   r2, #0x21
        str   r2, [r1]
        bx    lr
        .ltorg

        .bss
        .align 2
        .global boots, corrupted, irq_slot, key_seen
        .global swi_rec, undef_rec, dabort_rec, irq_first_rec, irq_second_rec
boots:          .space 4
key_seen:       .space 4
corrupted:      .space 4
irq_slot:       .space 4
swi_rec:        .space 24
undef_rec:      .space 24
dabort_rec:     .space 24
irq_first_rec:  .space 24
irq_second_rec: .space 24
