/* The system's fixed addresses and sizes: SDRAM, the areas at its top, the stacks, and the
 * image's region-boundary symbols. Shared by the start-up assembly, the linker script's users
 * and C++. */
#ifndef S3C2440_MEMMAP_H
#define S3C2440_MEMMAP_H

/* The chip's eight memory banks of 128 MB from address 0: boot memory in bank 0, SDRAM in bank 6. */
#define BANK_SIZE    0x08000000
#define BANK_BASE(n) ((n)*BANK_SIZE)

#define SDRAM_BASE 0x30000000
#define SDRAM_SIZE 0x04000000

/* Execution regions of the image: code and constants (ER_ROM1) at the link address, the data
 * (RW_RAM1) 8 MB above it. */
#define ER_ROM1_BASE SDRAM_BASE
#define RW_RAM1_BASE 0x30800000

/* How the MMU table (mmu.cpp) caches SDRAM, in whole megabytes: from SDRAM_BASE up to
 * SDRAM_UNCACHED_BASE (code and constants) and from SDRAM_UNCACHED_LIMIT to the end of SDRAM
 * (stacks and tables) write-back; the range between, with the data, the LCD frame buffer and the
 * heap, uncached, so that the LCD controller reads every pixel the code has written. */
#define SDRAM_UNCACHED_BASE  0x30200000
#define SDRAM_UNCACHED_LIMIT 0x33F00000

#define RAM_VECTOR_BASE 0x33FFFF00
#define MMU_TABLE_BASE  0x33FF8000
#define HEAP_LIMIT      0x33FF0000

#define STACK_TOP_SVC 0x33FF5800
#define STACK_TOP_UND 0x33FF5C00
#define STACK_TOP_ABT 0x33FF6000
#define STACK_TOP_IRQ 0x33FF7000
#define STACK_TOP_FIQ 0x33FF8000

/* Slots of RamVectorTable, by byte offset from RAM_VECTOR_BASE. */
#define RAMVEC_RESET_OFFSET    0x00
#define RAMVEC_UNDEF_OFFSET    0x04
#define RAMVEC_SWI_OFFSET      0x08
#define RAMVEC_PABORT_OFFSET   0x0C
#define RAMVEC_DABORT_OFFSET   0x10
#define RAMVEC_RESERVED_OFFSET 0x14
#define RAMVEC_IRQ_OFFSET      0x18
#define RAMVEC_FIQ_OFFSET      0x1C
#define RAMVEC_INT_OFFSET      0x20
#define RAMVEC_WORDS           40

/* Boot SRAM ("steppingstone") that NAND boot fills and maps at address 0. */
#define BOOT_SRAM_SIZE 4096

/* NAND boot copy: the first 256 pages of 512 bytes, 32 pages to a block. */
#define NAND_PAGE_SIZE       512
#define NAND_PAGES_PER_BLOCK 32
#define NAND_BOOT_PAGES      256
#define NAND_BOOT_COPY_SIZE  (NAND_BOOT_PAGES * NAND_PAGE_SIZE)

#ifndef __ASSEMBLER__
#include <cstdint>

extern "C" {
/* Region-boundary symbols defined by the linker script. */
extern char Image$$ER_ROM1$$RO$$Base[];
extern char Image$$ER_ROM1$$RO$$Limit[];
extern char Image$$RW_RAM1$$RW$$Base[];
extern char Image$$RW_RAM1$$RW$$Limit[];
extern char Image$$RW_RAM1$$ZI$$Base[];
extern char Image$$RW_RAM1$$ZI$$Limit[];
}

/* The 40 words of handler addresses at RAM_VECTOR_BASE. */
struct RamVectorTableLayout {
  std::uint32_t RamVec_Reset;
  std::uint32_t RamVec_Undef;
  std::uint32_t RamVec_Swi;
  std::uint32_t RamVec_PrefetchAbort;
  std::uint32_t RamVec_DataAbort;
  std::uint32_t RamVec_Reserved;
  std::uint32_t RamVec_Irq;
  std::uint32_t RamVec_Fiq;
  std::uint32_t RamVec_Int[32];
};
static_assert(sizeof(RamVectorTableLayout) == RAMVEC_WORDS * 4, "RamVectorTable is 40 words");

inline volatile RamVectorTableLayout& RamVectorTable() {
  return *reinterpret_cast<volatile RamVectorTableLayout*>(RAM_VECTOR_BASE);
}
#endif /* __ASSEMBLER__ */

#endif /* S3C2440_MEMMAP_H */
