// First-level translation table of 1 MB sections, and the MMU and cache set-up (mmu.cpp).
#pragma once
#include <cstdint>

// Section descriptor attributes (bits 11:0): AP = 11 (read/write in every mode), domain, C, B,
// section type 10.
constexpr std::uint32_t SECT_CACHED_WB = 0xC1E;  // domain 0, cached, write-back
constexpr std::uint32_t SECT_CACHED_WT = 0xC1A;  // domain 0, cached, write-through
constexpr std::uint32_t SECT_UNCACHED = 0xC12;   // domain 0, every access on the bus
constexpr std::uint32_t SECT_NOACCESS = 0xC32;   // domain 1, which the domain set-up closes

extern "C" {
// Maps the sections from the one holding `vaddrStart` up to and including the one holding
// `vaddrEnd` onto consecutive physical sections from `paddrStart`'s, each with `attr` (bits
// 11:0). No cache or TLB maintenance: call with the MMU and caches off.
void MMU_SetMTT(int vaddrStart, int vaddrEnd, int paddrStart, int attr);
// Builds the table and turns on the MMU, alignment checking and both caches.
void MMU_Init();
// Remaps the first 256 MB onto themselves with `attr`, around the same cache and MMU handling.
void ChangeRomCacheStatus(int attr);
}
