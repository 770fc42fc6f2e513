// The physical address space as the engine maps it: host-backed memories whose access the board
// changes at run time, register windows that dispatch to the chip-block models, and "unassigned"
// space that stops the run.
//
// Engine facts: memory hooks see the virtual address the instruction used (patch 0001); the
// engine looks regions up by physical address. No region is executable to the engine: for each
// instruction it translates it asks the protection hook, which allows the fetch when the
// physical address is memory that may be fetched from (a fetch from unassigned space or a
// register window is a board error). That costs only at translation time. A data access the
// engine refuses with the MMU on comes to the same hook, which names the physical address in the
// board error. `uc_ctl_remove_cache` finds a range's code through the MMU from its first address,
// so translated code is discarded by physical range with the MMU switched off meanwhile (never
// while the engine runs); the engine's flush of all code would commit its whole code buffer.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "soc/device.hpp"

namespace vboard {

class Cpu;

// What the guest may do with a RAM region; changed at run time for SDRAM (unprogrammed,
// self-refresh) and fixed for the boot memories.
enum class RamAccess { Full, ReadExecute, FetchOnly, None };

// The engine's protection for an access kind (see memory_map.cpp), and whether code may run there.
std::uint32_t engine_protection(RamAccess access);
inline bool fetch_permitted(RamAccess access) { return access != RamAccess::None; }

struct IoRegion {
  Cpu* cpu;
  std::uint32_t base;
  std::uint64_t size;
  Device* device;    // null: unassigned space
  std::string what;  // what an access to unassigned space hit
};

struct RamRegion {
  std::uint32_t base;
  std::uint32_t size;
  std::uint8_t* host;
  std::string name;
  RamAccess access;
  std::string reason;  // why the current access restriction exists
  bool pending;        // access changed, the engine's protection not yet
  RamAccess engine;    // what the engine's protection gives now
};

class MemoryMap {
 public:
  explicit MemoryMap(Cpu& cpu) : cpu_(cpu) {}

  void map_ram(std::uint32_t base, std::uint32_t size, std::uint8_t* host, RamAccess access, std::string name);
  void map_device(std::uint32_t base, std::uint32_t size, Device& device);
  void map_unassigned(std::uint32_t base, std::uint64_t size, std::string what);
  void set_ram_access(std::uint32_t base, RamAccess access, std::string reason);
  bool access_pending() const { return ram_access_pending_; }
  void apply_ram_access();

  RamRegion* ram_at(std::uint32_t address);
  const IoRegion* io_at(std::uint32_t address) const;
  IoRegion* device_region_at(std::uint32_t physical);
  bool read_physical(std::uint32_t address, void* data, std::size_t size) const;
  bool write_physical(std::uint32_t address, const void* data, std::size_t size);

  // Translated code at [address, end) (virtual addresses) is translated again when it next runs.
  void retranslate(std::uint32_t address, std::uint32_t end);
  void retranslate_all();
  void remove_physical_cache(std::uint32_t begin, std::uint64_t end);

 private:
  friend class Cpu;

  Cpu& cpu_;
  std::vector<std::unique_ptr<IoRegion>> io_regions_;
  std::vector<RamRegion> ram_regions_;
  bool ram_access_pending_ = false;
};

}  // namespace vboard
