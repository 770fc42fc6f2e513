/* ARM920T processor control primitives (2440slib.S): the CPSR interrupt bits, the CP15 system
 * control coprocessor (MMU, caches, TLBs, lockdown, process ID, bus clocking mode) and 16-bit
 * port access. Every routine is a leaf that uses no stack. The bit names below are shared with
 * the start-up assembly. */
#ifndef S3C2440_2440SLIB_H
#define S3C2440_2440SLIB_H

/* CPSR: mode field and interrupt-disable bits. */
#define PSR_MODE_MASK 0x1F
#define PSR_MODE_FIQ  0x11
#define PSR_MODE_IRQ  0x12
#define PSR_MODE_SVC  0x13
#define PSR_MODE_ABT  0x17
#define PSR_MODE_UND  0x1B
#define PSR_F_BIT     0x40 /* FIQ disabled */
#define PSR_I_BIT     0x80 /* IRQ disabled */

/* CP15 register 1, the control register. */
#define CP15_CTRL_MMU       0x00000001
#define CP15_CTRL_ALIGN     0x00000002
#define CP15_CTRL_DCACHE    0x00000004
#define CP15_CTRL_ICACHE    0x00001000
#define CP15_CTRL_ASYNC_BUS 0xC0000000 /* nF and iA: both set asynchronous, both clear fast bus mode */

#ifndef __ASSEMBLER__
#include <cstdint>

extern "C" {
/* Interrupt state. EnterCritical/ExitCritical and SET_IF/WR_IF save and restore the whole CPSR
 * (so they nest); CLR_IF enables IRQ and FIQ unconditionally. The restore routines write the
 * mode bits and flags too: restore in the mode that saved. */
void EnterCritical(std::uint32_t* saved_cpsr);
void ExitCritical(std::uint32_t* saved_cpsr);
std::uint32_t SET_IF();
void WR_IF(std::uint32_t cpsr);
void CLR_IF();

/* One 16-bit store / load at an even address. */
void outportw(std::uint16_t value, std::uint32_t address);
std::uint16_t inportw(std::uint32_t address);

/* Read-modify-writes of the CP15 control register. */
void MMU_EnableICache();
void MMU_DisableICache();
void MMU_EnableDCache();
void MMU_DisableDCache();
void MMU_EnableAlignFault();
void MMU_DisableAlignFault();
void MMU_EnableMMU();
void MMU_DisableMMU();
void MMU_SetFastBusMode();
void MMU_SetAsyncBusMode();

/* Single CP15 writes. */
void MMU_SetTTBase(std::uint32_t table_base);
void MMU_SetDomain(std::uint32_t domains);
void MMU_InvalidateIDCache();
void MMU_InvalidateICache();
void MMU_InvalidateICacheMVA(std::uint32_t mva);
void MMU_PrefetchICacheMVA(std::uint32_t mva);
void MMU_InvalidateDCache();
void MMU_InvalidateDCacheMVA(std::uint32_t mva);
void MMU_CleanDCacheMVA(std::uint32_t mva);
void MMU_CleanInvalidateDCacheMVA(std::uint32_t mva);
void MMU_CleanDCacheIndex(std::uint32_t index);
void MMU_CleanInvalidateDCacheIndex(std::uint32_t index);
void MMU_WaitForInterrupt();
void MMU_InvalidateTLB();
void MMU_InvalidateITLB();
void MMU_InvalidateITLBMVA(std::uint32_t mva);
void MMU_InvalidateDTLB();
void MMU_InvalidateDTLBMVA(std::uint32_t mva);
void MMU_SetDCacheLockdownBase(std::uint32_t lockdown);
void MMU_SetICacheLockdownBase(std::uint32_t lockdown);
void MMU_SetDTLBLockdown(std::uint32_t lockdown);
void MMU_SetITLBLockdown(std::uint32_t lockdown);
void MMU_SetProcessId(std::uint32_t pid);
}
#endif /* __ASSEMBLER__ */

#endif /* S3C2440_2440SLIB_H */
