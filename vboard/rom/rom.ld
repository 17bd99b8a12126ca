/* Boot monitor: 2 MB of ROM at 0. */
ENTRY(_start)
MEMORY { ROM (rx) : ORIGIN = 0x00000000, LENGTH = 2M }
SECTIONS {
  .text : { KEEP(*(.vectors)) *(.text*) *(.rodata*) } > ROM
  /DISCARD/ : { *(.ARM.attributes) *(.comment) }
}
