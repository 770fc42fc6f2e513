#include "cpu/memory_map.hpp"

#include <unicorn/unicorn.h>

#include <algorithm>

#include "cpu/cpu.hpp"
#include "cpu/engine.hpp"
#include "sim/format.hpp"

namespace vboard {

// Permissions in the engine. It checks a fetch's virtual address against its regions, so where
// it may read, no region is executable to it: every instruction it translates there comes to
// the protection hook, which decides by the physical address (see the header). A region it may
// not read at all must be executable for a fetch (the engine fails on a fetch allowed by the hook
// there).
std::uint32_t engine_protection(RamAccess access) {
  switch (access) {
    case RamAccess::Full: return UC_PROT_READ | UC_PROT_WRITE;
    case RamAccess::ReadExecute: return UC_PROT_READ;
    case RamAccess::FetchOnly: return UC_PROT_EXEC;
    case RamAccess::None: return UC_PROT_NONE;
  }
  return UC_PROT_NONE;
}

void MemoryMap::map_ram(std::uint32_t base, std::uint32_t size, std::uint8_t* host, RamAccess access,
                        std::string name) {
  check(uc_mem_map_ptr(cpu_.uc_, base, size, engine_protection(access), host), "map RAM");
  ram_regions_.push_back(RamRegion{base, size, host, std::move(name), access, {}, false, access});
}

void MemoryMap::map_device(std::uint32_t base, std::uint32_t size, Device& device) {
  io_regions_.push_back(std::make_unique<IoRegion>(IoRegion{&cpu_, base, size, &device, device.name()}));
  IoRegion* region = io_regions_.back().get();
  check(uc_mmio_map(cpu_.uc_, base, size, reinterpret_cast<uc_cb_mmio_read_t>(&Cpu::io_read), region,
                    reinterpret_cast<uc_cb_mmio_write_t>(&Cpu::io_write), region),
        "map register window");
}

void MemoryMap::map_unassigned(std::uint32_t base, std::uint64_t size, std::string what) {
  io_regions_.push_back(std::make_unique<IoRegion>(IoRegion{&cpu_, base, size, nullptr, std::move(what)}));
  IoRegion* region = io_regions_.back().get();
  check(uc_mmio_map(cpu_.uc_, base, size, reinterpret_cast<uc_cb_mmio_read_t>(&Cpu::io_read), region,
                    reinterpret_cast<uc_cb_mmio_write_t>(&Cpu::io_write), region),
        "map unassigned space");
}

void MemoryMap::set_ram_access(std::uint32_t base, RamAccess access, std::string reason) {
  RamRegion* region = ram_at(base);
  if (region == nullptr) throw std::logic_error("set_ram_access: no RAM at " + hex(base, 8));
  region->reason = std::move(reason);
  if (region->access == access) return;
  region->access = access;
  region->pending = true;
  ram_access_pending_ = true;
  // Changing the engine's protection from inside a register callback is not safe; the next block
  // boundary (or a refused access) applies it.
  if (cpu_.running_)
    cpu_.raise_attention();
  else
    apply_ram_access();
}

void MemoryMap::apply_ram_access() {
  for (RamRegion& region : ram_regions_) {
    if (!region.pending) continue;
    check(uc_mem_protect(cpu_.uc_, region.base, region.size, engine_protection(region.access)), "protect RAM");
    region.pending = false;
    region.engine = region.access;
  }
  ram_access_pending_ = false;
}

const IoRegion* MemoryMap::io_at(std::uint32_t address) const {
  for (const auto& region : io_regions_)
    if (address - region->base < region->size) return region.get();
  return nullptr;
}

RamRegion* MemoryMap::ram_at(std::uint32_t address) {
  for (RamRegion& region : ram_regions_)
    if (address - region.base < region.size) return &region;
  return nullptr;
}

IoRegion* MemoryMap::device_region_at(std::uint32_t physical) {
  for (const auto& region : io_regions_)
    if (physical - region->base < region->size) return region->device != nullptr ? region.get() : nullptr;
  return nullptr;
}

void MemoryMap::retranslate(std::uint32_t address, std::uint32_t end) {
  // The engine finds the physical range through the MMU from its first address, so one page at a
  // time. Where a page does not translate now, code translated under an earlier mapping could
  // still come back with it: then all translated code goes.
  const MmuState mmu = cpu_.mmu_state();
  const auto read_word = [this](std::uint32_t a, std::uint32_t& word) { return read_physical(a, &word, sizeof word); };
  while (address < end) {
    const std::uint32_t page_end = std::min<std::uint64_t>(end, (std::uint64_t{address} | 0xFFFu) + 1);
    if (!translate(address, MemoryAccess::Fetch, mmu, read_word).ok) {
      retranslate_all();
      return;
    }
    uc_ctl_remove_cache(cpu_.uc_, address, page_end);
    address = page_end;
  }
}

// By physical range, region by region, rather than the engine's flush of all translated code:
// the first flush in a process commits the whole translation buffer (1 GB of memory, about a
// second). The engine looks each range up through the MMU, so that is switched off meanwhile.
void MemoryMap::retranslate_all() {
  for (const RamRegion& region : ram_regions_)
    remove_physical_cache(region.base, std::uint64_t{region.base} + region.size);
}

void MemoryMap::remove_physical_cache(std::uint32_t begin, std::uint64_t end) {
  const std::uint32_t control = cpu_.cp15(1);
  if (control & kControlMmu) cpu_.set_cp15(1, 0, 0, control & ~kControlMmu);
  uc_ctl_remove_cache(cpu_.uc_, begin, end);
  if (control & kControlMmu) cpu_.set_cp15(1, 0, 0, control);
}

bool MemoryMap::read_physical(std::uint32_t address, void* data, std::size_t size) const {
  for (const RamRegion& region : ram_regions_) {
    if (address - region.base < region.size && size <= region.size - (address - region.base)) {
      std::copy_n(region.host + (address - region.base), size, static_cast<std::uint8_t*>(data));
      return true;
    }
  }
  return false;
}

bool MemoryMap::write_physical(std::uint32_t address, const void* data, std::size_t size) {
  RamRegion* region = ram_at(address);
  if (region == nullptr || size > region->size - (address - region->base)) return false;
  std::copy_n(static_cast<const std::uint8_t*>(data), size, region->host + (address - region->base));
  cpu_.invalidate_code(address, address + static_cast<std::uint32_t>(size));
  return true;
}

}  // namespace vboard
