/* The ride computer's image: one block at 0x0C100000, entered at main.
 * Everything lies between the image's start and the RAM kept for the boot
 * monitor's stacks and the vector table at the top of RAM. */
ENTRY(main)

MEMORY {
  RAM (rwx) : ORIGIN = 0x0C100000, LENGTH = 0x0C7DEB00 - 0x0C100000
}

SECTIONS {
  .text : {
    _code_start = .;
    *(.text.main) *(.text.startup*)
    *(.text .text.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
    . = ALIGN(4);
    _code_end = .;
  } > RAM

  .rodata : {
    _data_start = .;
    *(.rodata .rodata.*)
    . = ALIGN(4);
  } > RAM

  .ARM.exidx : { *(.ARM.exidx .ARM.exidx.*) } > RAM
  .ARM.extab : { *(.ARM.extab .ARM.extab.*) } > RAM

  /* Nothing runs before main, so a static constructor would never run. */
  .init_array : {
    KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.* .dtors .dtors.* .fini_array .fini_array.*))
  } > RAM
  ASSERT(SIZEOF(.init_array) == 0, "static constructors or destructors in the image")

  /* Linker-made tables that a static image without ifuncs leaves empty. */
  .got : { *(.got .got.plt .igot.plt .iplt .rel.iplt .rel.dyn) } > RAM
  ASSERT(SIZEOF(.got) == 0, "dynamic relocation tables in the image")

  .data : {
    _rw_data_start = .;  /* everything before here is read-only */
    *(.data .data.*)
    . = ALIGN(4);
  } > RAM

  /* The frame buffer, stored as zeros in the image. The LCD controller
   * takes address bits 27..22 once for both ends, so it must not cross a
   * 4 MB boundary. */
  .lcdbuffer (TYPE = SHT_PROGBITS) : ALIGN(4) {
    _lcdbuffer_start = .;
    KEEP(*(.lcdbuffer))
    _lcdbuffer_end = .;
  } > RAM
  ASSERT((_lcdbuffer_start >> 22) == ((_lcdbuffer_end - 1) >> 22),
         "the frame buffer crosses a 4 MB window")
  ASSERT(SIZEOF(.lcdbuffer) == 38400, ".lcdbuffer holds the frame buffer and nothing else")

  .bss (NOLOAD) : ALIGN(4) {
    *(.bss .bss.* COMMON)
    . = ALIGN(4);
  } > RAM

  ASSERT(_code_end == _data_start, "a gap between the code and the data")
  _data_end = .;
  _image_end = .;
  _code_size = _code_end - _code_start;
  _data_size = (_data_end - _data_start) - (_lcdbuffer_end - _lcdbuffer_start);
  _total_size = _code_size + _data_size;

  .comment 0 : { *(.comment) }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info 0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev 0 : { *(.debug_abbrev) }
  .debug_line 0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame 0 : { *(.debug_frame) }
  .debug_str 0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loc 0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_aranges 0 : { *(.debug_aranges) }
  .debug_ranges 0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_macro 0 : { *(.debug_macro) }
  /DISCARD/ : { *(.note .note.* .eh_frame) }
}
