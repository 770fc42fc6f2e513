/*
 * Walks the translation tables from a virtual address to a physical one, or to a fault value that
 * holds domain and status. A first-level descriptor either maps a section directly or leads to a
 * second-level table, and both routes end in one check of domain rights and permissions. Tables
 * are read through the caller's callback and nothing is kept between calls.
 */
#include "cpu/translation.hpp"

namespace vboard {
namespace {

constexpr std::uint32_t kControlMmu = 1u << 0;
constexpr std::uint32_t kControlSystem = 1u << 8;  // S: AP 00 gives privileged read
constexpr std::uint32_t kControlRom = 1u << 9;     // R: AP 00 gives read for everyone

enum DomainAccess : std::uint32_t { kNoAccess = 0, kClient = 1, kReserved = 2, kManager = 3 };

Translation fault(std::uint32_t status, std::uint32_t domain) { return Translation{false, 0, (domain << 4) | status}; }

// A fetch is judged like a read. AP 1 admits privileged code only, AP 2 adds User reads, and AP 3
// allows everything.
bool permitted(std::uint32_t ap, MemoryAccess access, const MmuState& mmu) {
  const bool write = access == MemoryAccess::Write;
  switch (ap) {
    case 0:
      if (write) return false;
      if (mmu.control & kControlRom) return true;
      return (mmu.control & kControlSystem) && mmu.privileged;
    case 1: return mmu.privileged;
    case 2: return mmu.privileged || !write;
    default: return true;
  }
}

// Domain and permission check of a translated access; `page` selects the page fault codes.
Translation check(std::uint32_t physical, std::uint32_t domain, std::uint32_t ap, bool page, MemoryAccess access,
                  const MmuState& mmu) {
  // Each domain has two bits: domain 3 uses bits 7:6.
  const std::uint32_t rights = (mmu.domain_access >> (2 * domain)) & 3u;
  if (rights == kNoAccess || rights == kReserved) return fault(page ? kFaultDomainPage : kFaultDomainSection, domain);
  // Domain rights come first, so a domain fault hides a permission fault. A manager domain skips
  // the permission test altogether.
  if (rights == kClient && !permitted(ap, access, mmu))
    return fault(page ? kFaultPermissionPage : kFaultPermissionSection, domain);
  return Translation{true, physical, 0};
}

}  // namespace

Translation translate(std::uint32_t va, MemoryAccess access, const MmuState& mmu, const PhysicalWordReader& read_word) {
  if (!(mmu.control & kControlMmu)) return Translation{true, va, 0};

  std::uint32_t first = 0;
  // The top 12 address bits pick one of 4096 words: 0x48000010 has index 0x480, so its descriptor
  // lies 0x1200 bytes into the table.
  if (!read_word((mmu.translation_base & 0xFFFFC000u) | ((va >> 20) << 2), first))
    return fault(kFaultTranslationSection, 0);
  // Second-level descriptors hold no domain, so this one also serves their checks and faults.
  const std::uint32_t domain = (first >> 5) & 0xFu;
  switch (first & 3u) {
    case 2:  // section
      return check((first & 0xFFF00000u) | (va & 0x000FFFFFu), domain, (first >> 10) & 3u, false, access, mmu);
    case 1:    // coarse page table: 256 entries, 4 KB each
    case 3: {  // fine page table: 1024 entries, 1 KB each
      const bool coarse = (first & 3u) == 1;
      const std::uint32_t table = coarse ? (first & 0xFFFFFC00u) | (((va >> 12) & 0xFFu) << 2)
                                         : (first & 0xFFFFF000u) | (((va >> 10) & 0x3FFu) << 2);
      std::uint32_t second = 0;
      if (!read_word(table, second)) return fault(kFaultTranslationPage, domain);
      std::uint32_t physical = 0;
      std::uint32_t subpage = 0;  // which of the four AP fields applies
      switch (second & 3u) {
        case 1:  // large page, 64 KB
          physical = (second & 0xFFFF0000u) | (va & 0xFFFFu);
          subpage = (va >> 14) & 3u;
          break;
        case 2:  // small page, 4 KB
          physical = (second & 0xFFFFF000u) | (va & 0xFFFu);
          subpage = (va >> 10) & 3u;
          break;
        case 3:  // tiny page, 1 KB (fine tables only)
          // A coarse table has one entry per 4 KB and cannot select a 1 KB page, so this type
          // faults there.
          if (coarse) return fault(kFaultTranslationPage, domain);
          // A tiny page has a single AP field, hence no subpage.
          return check((second & 0xFFFFFC00u) | (va & 0x3FFu), domain, (second >> 4) & 3u, true, access, mmu);
        default: return fault(kFaultTranslationPage, domain);
      }
      // The four AP fields start at bit 4, two bits each: subpage 2 reads bits 9:8.
      return check(physical, domain, (second >> (4 + 2 * subpage)) & 3u, true, access, mmu);
    }
    // An invalid first-level descriptor gives no usable domain, so the fault reports domain 0.
    default: return fault(kFaultTranslationSection, 0);
  }
}

}  // namespace vboard
