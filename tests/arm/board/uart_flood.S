@ Keeps UART0's transmitter full for ever, at the fastest rate (UBRDIV 0):
@ the long-run memory measurement's guest. Raw binary, entered at its
@ first word at 0x0C100000.
        .text
        .global start
start:  ldr   r0, =0x01D00000         @ UART0
        mov   r1, #3
        str   r1, [r0]                @ ULCON0: 8N1
        mov   r1, #5
        str   r1, [r0, #4]            @ UCON0: polled receive and transmit
        mov   r1, #0
        str   r1, [r0, #0x28]         @ UBRDIV0
        mov   r2, #'A'
1:      ldr   r1, [r0, #0x10]         @ UTRSTAT0
        tst   r1, #4
        beq   1b
        strb  r2, [r0, #0x20]         @ UTXH0
        b     1b
        .ltorg
