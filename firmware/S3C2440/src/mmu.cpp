// The first-level translation table (4096 section descriptors of 1 MB at MMU_TABLE_BASE) and the
// MMU and cache set-up: code and the top megabyte of SDRAM cached write-back, the rest of SDRAM
// uncached, banks 1 and 4 write-through, registers uncached, everything above them closed; the
// first 64 MB of virtual addresses show SDRAM from the image on, so the vectors at 0 are the
// image's.
#include "mmu.h"

#include <cstdint>

#include "2440slib.h"
#include "memmap.h"

namespace {

constexpr std::uint32_t SECTION_SHIFT = 20;
constexpr std::uint32_t SECTION_SIZE = 1u << SECTION_SHIFT;
constexpr std::uint32_t SECTION_ATTRIBUTES = 0xFFF;  // descriptor bits 11:0
constexpr std::uint32_t TABLE_ENTRIES = 4096;

// Domain 0 and 2-15 client (the AP bits decide), domain 1 no access.
constexpr std::uint32_t DOMAIN_ACCESS = 0x55555551;

// ARM920T data cache: 8 segments of 64 lines; index operand: line in bits 31:26, segment 7:5.
constexpr std::uint32_t DCACHE_LINES = 64;
constexpr std::uint32_t DCACHE_SEGMENTS = 8;

// A run of sections, kept as section numbers (16 bits hold all 4096) and descriptor attributes
// (bits 11:0), half the size of the addresses.
struct Mapping {
  std::uint16_t first, last, physical, attr;  // last: the last section mapped

  constexpr std::uint32_t vaddr_start() const { return std::uint32_t{first} << SECTION_SHIFT; }
  constexpr std::uint32_t vaddr_end() const { return std::uint32_t{last} << SECTION_SHIFT; }
  constexpr std::uint32_t paddr_start() const { return std::uint32_t{physical} << SECTION_SHIFT; }
};
constexpr Mapping mapping(std::uint32_t vaddr_start, std::uint32_t vaddr_end, std::uint32_t paddr_start,
                          std::uint32_t attr) {
  return {static_cast<std::uint16_t>(vaddr_start >> SECTION_SHIFT),
          static_cast<std::uint16_t>(vaddr_end >> SECTION_SHIFT),
          static_cast<std::uint16_t>(paddr_start >> SECTION_SHIFT), static_cast<std::uint16_t>(attr)};
}

constexpr Mapping MEMORY_MAP[] = {
    mapping(0, SDRAM_SIZE - SECTION_SIZE, SDRAM_BASE, SECT_CACHED_WB),  // the vectors: SDRAM from the image on
    mapping(SDRAM_SIZE, BANK_BASE(1) - SECTION_SIZE, BANK_BASE(0), SECT_UNCACHED),  // bank 0, boot memory
    mapping(BANK_BASE(1), BANK_BASE(2) - SECTION_SIZE, BANK_BASE(1), SECT_CACHED_WT),
    mapping(BANK_BASE(2), BANK_BASE(3) - SECTION_SIZE, BANK_BASE(2), SECT_UNCACHED),
    mapping(BANK_BASE(3), BANK_BASE(4) - SECTION_SIZE, BANK_BASE(3), SECT_UNCACHED),
    mapping(BANK_BASE(4), BANK_BASE(5) - SECTION_SIZE, BANK_BASE(4), SECT_CACHED_WT),
    mapping(BANK_BASE(5), BANK_BASE(6) - SECTION_SIZE, BANK_BASE(5), SECT_UNCACHED),
    // SDRAM: code and constants; data, frame buffer and heap; stacks and tables (memmap.h).
    mapping(SDRAM_BASE, SDRAM_UNCACHED_BASE - SECTION_SIZE, SDRAM_BASE, SECT_CACHED_WB),
    mapping(SDRAM_UNCACHED_BASE, SDRAM_UNCACHED_LIMIT - SECTION_SIZE, SDRAM_UNCACHED_BASE, SECT_UNCACHED),
    mapping(SDRAM_UNCACHED_LIMIT, SDRAM_BASE + SDRAM_SIZE - SECTION_SIZE, SDRAM_UNCACHED_LIMIT, SECT_CACHED_WB),
    mapping(BANK_BASE(7), BANK_BASE(8) - SECTION_SIZE, BANK_BASE(7), SECT_UNCACHED),
    mapping(0x40000000, 0x47F00000, 0x40000000, SECT_UNCACHED),  // internal SRAM when not booting from NAND
    mapping(0x48000000, 0x5AF00000, 0x48000000, SECT_UNCACHED),  // special function registers
    mapping(0x5B000000, 0x5B000000, 0x5B000000, SECT_UNCACHED),  // register section at 0x5B000000
    mapping(0x5B100000, 0xFFF00000, 0x5B100000, SECT_NOACCESS),  // everything above: faults
};

static_assert(SDRAM_BASE == BANK_BASE(6) && SDRAM_SIZE < BANK_SIZE,
              "SDRAM in bank 6, and its alias at 0 leaves the rest of the first bank's range to boot memory");
static_assert(SDRAM_UNCACHED_BASE % SECTION_SIZE == 0 && SDRAM_UNCACHED_LIMIT % SECTION_SIZE == 0,
              "the uncached SDRAM range is whole sections");
static_assert(SDRAM_BASE < SDRAM_UNCACHED_BASE && SDRAM_UNCACHED_BASE < SDRAM_UNCACHED_LIMIT &&
                  SDRAM_UNCACHED_LIMIT <= HEAP_LIMIT,
              "the code below the uncached range, the stacks and tables above it, cached");

// The part of bank 6 beyond the 64 MB of SDRAM, which nothing maps: fault descriptors there.
constexpr std::uint32_t UNPOPULATED_START = SDRAM_BASE + SDRAM_SIZE;
constexpr std::uint32_t UNPOPULATED_END = BANK_BASE(7);

constexpr std::uint32_t sections(const Mapping& m) { return std::uint32_t{m.last} - m.first + 1; }
constexpr bool map_covers_the_address_space() {
  std::uint32_t next = 0, total = 0;
  for (const Mapping& m : MEMORY_MAP) {
    if (m.vaddr_start() == UNPOPULATED_START || m.attr > SECTION_ATTRIBUTES) return false;
    if (next == UNPOPULATED_START) next = UNPOPULATED_END;
    if (m.vaddr_start() != next) return false;
    next = m.vaddr_end() + SECTION_SIZE;
    total += sections(m);
  }
  return next == 0 && total + ((UNPOPULATED_END - UNPOPULATED_START) >> SECTION_SHIFT) == TABLE_ENTRIES;
}
static_assert(map_covers_the_address_space(),
              "every section but the unpopulated part of bank 6 is mapped exactly once, in order");

inline volatile std::uint32_t* table_entry(std::uint32_t vaddr) {
  return reinterpret_cast<volatile std::uint32_t*>(MMU_TABLE_BASE) + (vaddr >> SECTION_SHIFT);
}

// Caches off and empty (dirty data written back), MMU off, TLBs empty: the table may be written.
void stop_translation() {
  MMU_DisableDCache();
  MMU_DisableICache();
  for (std::uint32_t line = 0; line < DCACHE_LINES; line++) {
    for (std::uint32_t segment = 0; segment < DCACHE_SEGMENTS; segment++) {
      MMU_CleanInvalidateDCacheIndex((line << 26) | (segment << 5));
    }
  }
  MMU_InvalidateICache();
  MMU_DisableMMU();
  MMU_InvalidateTLB();
}

}  // namespace

extern "C" {

void MMU_SetMTT(int vaddrStart, int vaddrEnd, int paddrStart, int attr) {
  const std::uint32_t first = static_cast<std::uint32_t>(vaddrStart) >> SECTION_SHIFT;
  const std::uint32_t physical = static_cast<std::uint32_t>(paddrStart) >> SECTION_SHIFT;
  // Only bits 11:0 are attributes; wider bits would change the physical address.
  const std::uint32_t attributes = static_cast<std::uint32_t>(attr) & SECTION_ATTRIBUTES;
  const int nSec = static_cast<int>(static_cast<std::uint32_t>(vaddrEnd) >> SECTION_SHIFT) - static_cast<int>(first);

  volatile std::uint32_t* pTT = table_entry(static_cast<std::uint32_t>(vaddrStart));
  for (int i = 0; i <= nSec; i++) {
    *pTT++ = attributes | ((physical + static_cast<std::uint32_t>(i)) << SECTION_SHIFT);
  }
}

void MMU_Init() {
  stop_translation();

  for (const Mapping& m : MEMORY_MAP) {
    MMU_SetMTT(static_cast<int>(m.vaddr_start()), static_cast<int>(m.vaddr_end()), static_cast<int>(m.paddr_start()),
               static_cast<int>(m.attr));
  }
  for (std::uint32_t vaddr = UNPOPULATED_START; vaddr < UNPOPULATED_END; vaddr += SECTION_SIZE) {
    *table_entry(vaddr) = 0;  // fault descriptor
  }

  MMU_SetTTBase(MMU_TABLE_BASE);
  MMU_SetDomain(DOMAIN_ACCESS);
  MMU_SetProcessId(0);
  MMU_EnableAlignFault();
  // The running code, its stack and data are mapped at their own addresses: execution goes on.
  MMU_EnableMMU();
  MMU_EnableICache();
  MMU_EnableDCache();
}

void ChangeRomCacheStatus(int attr) {
  stop_translation();
  MMU_SetMTT(BANK_BASE(0), BANK_BASE(1) - SECTION_SIZE, BANK_BASE(0), attr);
  MMU_SetMTT(BANK_BASE(1), BANK_BASE(2) - SECTION_SIZE, BANK_BASE(1), attr);
  MMU_EnableMMU();
  MMU_EnableICache();
  MMU_EnableDCache();
}

}  // extern "C"
