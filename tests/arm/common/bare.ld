/* Bare test programs: one RAM region, entered at its first byte. */
ENTRY(_start)
MEMORY { ram (rwx) : ORIGIN = 0x0C000000, LENGTH = 1M }
SECTIONS
{
  .text : { KEEP(*(.text.start)) *(.text .text.* .glue_7 .glue_7t .vfp11_veneer .v4_bx) } > ram
  .rodata : { *(.rodata .rodata.*) } > ram
  /* Data on pages of its own: stores next to code would make a translating
     emulator discard its translations over and over. */
  .data ALIGN(4096) : { *(.data .data.*) } > ram
  .bss ALIGN(4096) (NOLOAD) : { . = ALIGN(4); __bss_start = .; *(.bss .bss.* COMMON) . = ALIGN(4); __bss_end = .; } > ram
  __stack_top = ORIGIN(ram) + LENGTH(ram);
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.extab*) *(.init_array*) *(.fini_array*) }
}
