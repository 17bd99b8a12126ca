@ Placeholder boot monitor: spins at reset.
        .section .vectors, "ax"
        .global _start
_start: b _start
