/* Image layout. ER_ROM1 (code and constants, from the vector area on) executes at 0x30000000;
 * RW_RAM1 (data) at 0x30800000, its initial contents stored right behind ER_ROM1 so that the load
 * image is one contiguous block; the zero-initialised part starts with the LCD frame buffer.
 * The reset handler reads the six region-boundary symbols defined here.
 *
 * Preprocessed by the build (the addresses come from memmap.h). */
#include "memmap.h"

ENTRY(ResetEntry)

MEMORY
{
  ROM (rx) : ORIGIN = ER_ROM1_BASE, LENGTH = RW_RAM1_BASE - ER_ROM1_BASE
  RAM (rw) : ORIGIN = RW_RAM1_BASE, LENGTH = HEAP_LIMIT - RW_RAM1_BASE
}

SECTIONS
{
  /* ---- ER_ROM1 ---- */
  .text :
  {
    "Image$$ER_ROM1$$RO$$Base" = .;
    /* Vectors, reset handler, NAND copy, wake-up path and SMRDATA: what runs from boot memory. */
    KEEP(*(.boot))
    __boot_end = .;
    /* Every routine of the firmware's own modules stays, called at start-up or not; from the
     * libraries only what is used. */
    KEEP(*(EXCLUDE_FILE(*.a:) .text .text.*))
    /* Test builds put LIBRARY_PAD bytes (--defsym) between the firmware's own code and the
     * libraries', so that a NAND boot test can leave the library code out of the boot copy. The
     * compiler's run-time routines that the firmware supplies itself (divide.S) count as library
     * code: their section is .runtime, not .text. */
    . += DEFINED(LIBRARY_PAD) ? LIBRARY_PAD : 0;
    *(.runtime .runtime.*)
    *(.text .text.*)
    /* Linker-made stubs (none expected for ARM-only code). */
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx .iplt)
  } >ROM

  .rodata :
  {
    *(.rodata .rodata.* .data.rel.ro .data.rel.ro.*)
    *(.rel.iplt)
    . = ALIGN(4);
    /* Test builds end ER_ROM1 with ROM_PAD bytes more (--defsym), so that its size takes every
     * residue modulo 16 that the reset handler's 16-byte block copy has to handle. */
    . += DEFINED(ROM_PAD) ? ROM_PAD : 0;
  } >ROM

  /* Static constructors would need a run-time that this start-up does not have. */
  .init_array :
  {
    *(.preinit_array) *(.init_array .init_array.*) *(.ctors .ctors.*)
  } >ROM

  "Image$$ER_ROM1$$RO$$Limit" = .;

  /* ---- RW_RAM1, initialised part: copied from the load image by the reset handler ---- */
  .data :
  {
    "Image$$RW_RAM1$$RW$$Base" = .;
    *(.data .data.*)
    *(.igot.plt)
    "Image$$RW_RAM1$$RW$$Limit" = .;
    /* Whole words, so that the word copy takes its last bytes from the load image. */
    . = ALIGN(4);
  } >RAM AT>ROM

  /* Initialised thread-local data would have to sit next to the zero-initialised TLS block. */
  .tdata :
  {
    *(.tdata .tdata.*)
  } >RAM AT>ROM

  /* ---- RW_RAM1, zero-initialised part: cleared by the reset handler ---- */
  .bss (NOLOAD) :
  {
    "Image$$RW_RAM1$$ZI$$Base" = .;
    /* The LCD frame buffer first: it must lie in one 4 MB bank, uncached. */
    *(.bss.lcd_buffer)
    __lcd_buffer_end = .;
    *(.bss .bss.*)
    *(COMMON)
  } >RAM

  /* The C library's thread-local variables (errno): the one TLS block. The linker gives TLS
   * sections no address space of their own, so the location counter is moved over it. */
  .tbss (NOLOAD) :
  {
    *(.tbss .tbss.*)
  } >RAM
  . = ADDR(.tbss) + SIZEOF(.tbss);
  . = ALIGN(4);
  "Image$$RW_RAM1$$ZI$$Limit" = .;

  /* RamVectorTable and its slots, for debuggers and tests (the code uses memmap.h). */
  RamVectorTable = RAM_VECTOR_BASE;
  RamVec_Reset = RAM_VECTOR_BASE + RAMVEC_RESET_OFFSET;
  RamVec_Undef = RAM_VECTOR_BASE + RAMVEC_UNDEF_OFFSET;
  RamVec_Swi = RAM_VECTOR_BASE + RAMVEC_SWI_OFFSET;
  RamVec_PrefetchAbort = RAM_VECTOR_BASE + RAMVEC_PABORT_OFFSET;
  RamVec_DataAbort = RAM_VECTOR_BASE + RAMVEC_DABORT_OFFSET;
  RamVec_Reserved = RAM_VECTOR_BASE + RAMVEC_RESERVED_OFFSET;
  RamVec_Irq = RAM_VECTOR_BASE + RAMVEC_IRQ_OFFSET;
  RamVec_Fiq = RAM_VECTOR_BASE + RAMVEC_FIQ_OFFSET;
  RamVec_Int = RAM_VECTOR_BASE + RAMVEC_INT_OFFSET;

  /* Thread pointer set-up of the C library (_set_tls). */
  __tls_base = ADDR(.tbss);
  __tls_align = ALIGNOF(.tbss);
  __arm32_tls_tcb_offset = MAX(8, __tls_align);

  /* ---- Not loaded ---- */
  /DISCARD/ :
  {
    *(.ARM.exidx*) *(.ARM.extab*) *(.eh_frame*) *(.note .note.*) *(.comment)
  }
  .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
  .debug_info     0 : { *(.debug_info .gnu.linkonce.wi.*) }
  .debug_abbrev   0 : { *(.debug_abbrev) }
  .debug_line     0 : { *(.debug_line .debug_line.* .debug_line_end) }
  .debug_frame    0 : { *(.debug_frame) }
  .debug_str      0 : { *(.debug_str) }
  .debug_line_str 0 : { *(.debug_line_str) }
  .debug_loc      0 : { *(.debug_loc) }
  .debug_loclists 0 : { *(.debug_loclists) }
  .debug_aranges  0 : { *(.debug_aranges) }
  .debug_ranges   0 : { *(.debug_ranges) }
  .debug_rnglists 0 : { *(.debug_rnglists) }
  .debug_macro    0 : { *(.debug_macro) }
}

/* ---- What the boot code relies on ---- */
ASSERT("Image$$ER_ROM1$$RO$$Base" == ER_ROM1_BASE && ResetEntry == ER_ROM1_BASE,
       "the image must start with its vector area at the link address")
ASSERT(__boot_end - "Image$$ER_ROM1$$RO$$Base" <= BOOT_SRAM_SIZE,
       "the boot code and SMRDATA must lie in the first 4 KB, which NAND boot brings in")
ASSERT(SIZEOF(.init_array) == 0, "static constructors are not run: none may exist")
ASSERT(SIZEOF(.tdata) == 0, "initialised thread-local data is not supported")
ASSERT(LOADADDR(.data) == "Image$$ER_ROM1$$RO$$Limit",
       "the initial data must follow ER_ROM1 without a gap in the load image")
ASSERT("Image$$RW_RAM1$$ZI$$Base" == ALIGN("Image$$RW_RAM1$$RW$$Limit", 4) &&
       "Image$$RW_RAM1$$ZI$$Base" % 4 == 0 && "Image$$RW_RAM1$$ZI$$Limit" % 4 == 0,
       "the zero-initialised part must start at the next word and end on a word boundary")
ASSERT(LCD_BUFFER == "Image$$RW_RAM1$$ZI$$Base", "LCD_BUFFER must be the first zero-initialised object")
/* The LCD controller fetches the frame buffer within one 4 MB bank (LCDBANK holds address bits
 * 30:22), and the drawing code does no cache cleaning, so the buffer must lie in the SDRAM that
 * the MMU table (mmu.cpp) maps uncached. */
ASSERT(LCD_BUFFER / 0x400000 == (__lcd_buffer_end - 1) / 0x400000,
       "LCD_BUFFER must lie inside one 4 MB bank")
ASSERT(LCD_BUFFER >= SDRAM_UNCACHED_BASE && __lcd_buffer_end <= SDRAM_UNCACHED_LIMIT,
       "LCD_BUFFER must lie in the uncached SDRAM range")
ASSERT(("Image$$ER_ROM1$$RO$$Limit" - "Image$$ER_ROM1$$RO$$Base") +
       ("Image$$RW_RAM1$$ZI$$Base" - "Image$$RW_RAM1$$RW$$Base") <= NAND_BOOT_COPY_SIZE,
       "the load image must fit in what the NAND boot copy brings in (256 pages of 512 bytes)")
ASSERT(__tls_base >= "Image$$RW_RAM1$$ZI$$Base" && __tls_base + SIZEOF(.tbss) <= "Image$$RW_RAM1$$ZI$$Limit",
       "the TLS block must be cleared with the zero-initialised data")
