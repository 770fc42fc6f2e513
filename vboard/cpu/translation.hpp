// The ARM920T MMU's first-level and second-level translation-table walk, as the core performs it
// (sections, coarse and fine page tables with large, small and tiny pages; domains; access
// permissions with the S and R bits). The CPU engine translates and faults by itself; this walk
// gives the fault status the engine does not report (the FSR/IFSR codes of an abort), and the
// physical address of a virtual one for the board's own reads (idle-loop detection, host calls).
// Not modelled: the TLB (every walk reads the table afresh) and external aborts on the walk.
#pragma once
#include <cstdint>
#include <functional>

namespace vboard {

// CP15 state that decides a translation.
struct MmuState {
  std::uint32_t control = 0;           // c1
  std::uint32_t translation_base = 0;  // c2
  std::uint32_t domain_access = 0;     // c3
  bool privileged = true;              // the core is not in User mode
};

enum class MemoryAccess { Read, Write, Fetch };

// ARM920T fault status codes (FSR bits 3:0).
enum FaultStatus : std::uint32_t {
  kFaultAlignment = 0x1,
  kFaultTranslationSection = 0x5,
  kFaultTranslationPage = 0x7,
  kFaultDomainSection = 0x9,
  kFaultDomainPage = 0xB,
  kFaultPermissionSection = 0xD,
  kFaultPermissionPage = 0xF,
};

struct Translation {
  bool ok = false;
  std::uint32_t physical = 0;
  std::uint32_t fault_status = 0;  // FSR value: domain in bits 7:4, status in bits 3:0
};

// Reads one 32-bit word of physical memory for the walk; false when nothing readable is there.
using PhysicalWordReader = std::function<bool(std::uint32_t address, std::uint32_t& word)>;

Translation translate(std::uint32_t virtual_address, MemoryAccess access, const MmuState& mmu,
                      const PhysicalWordReader& read_word);

}  // namespace vboard
