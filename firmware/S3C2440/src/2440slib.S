/* ARM920T processor control primitives: the CPSR interrupt bits, the CP15 system control
 * coprocessor and 16-bit port access. Each routine is a leaf: arguments in r0 (r1), no stack,
 * no memory touched except where the routine's purpose is a memory access. */
#include "2440slib.h"

        .syntax unified
        .arm
        .text

/* Opens a global ARM routine in its own section, so the linker drops what nothing calls. */
.macro ROUTINE name
        .section .text.\name, "ax", %progbits
        .global \name
        .type   \name, %function
        .balign 4
\name:
.endm

/* ---- Interrupt state -------------------------------------------------------------------- */

/* EnterCritical(save): the CPSR into *save, then IRQ and FIQ disabled. */
ROUTINE EnterCritical
        mrs     r1, cpsr
        str     r1, [r0]
        orr     r1, r1, #(PSR_I_BIT | PSR_F_BIT)
        msr     cpsr_cxsf, r1
        bx      lr

/* ExitCritical(save): the whole CPSR back from *save. */
ROUTINE ExitCritical
        ldr     r1, [r0]
        msr     cpsr_cxsf, r1
        bx      lr

/* SET_IF(): returns the CPSR as it was, with IRQ and FIQ now disabled. */
ROUTINE SET_IF
        mrs     r0, cpsr
        orr     r1, r0, #(PSR_I_BIT | PSR_F_BIT)
        msr     cpsr_cxsf, r1
        bx      lr

/* WR_IF(cpsr): writes the whole CPSR. */
ROUTINE WR_IF
        msr     cpsr_cxsf, r0
        bx      lr

/* CLR_IF(): IRQ and FIQ enabled, whatever they were. */
ROUTINE CLR_IF
        mrs     r0, cpsr
        bic     r0, r0, #(PSR_I_BIT | PSR_F_BIT)
        msr     cpsr_cxsf, r0
        bx      lr

/* ---- 16-bit port access ----------------------------------------------------------------- */

/* outportw(value, address): one half-word store. */
ROUTINE outportw
        strh    r0, [r1]
        bx      lr

/* inportw(address): one half-word load, zero-extended. */
ROUTINE inportw
        ldrh    r0, [r0]
        bx      lr

/* ---- CP15 control register (c1): one read-modify-write each ------------------------------ */

.macro CONTROL_SET name, bits
ROUTINE \name
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #(\bits)
        mcr     p15, 0, r0, c1, c0, 0
        bx      lr
.endm

.macro CONTROL_CLEAR name, bits
ROUTINE \name
        mrc     p15, 0, r0, c1, c0, 0
        bic     r0, r0, #(\bits)
        mcr     p15, 0, r0, c1, c0, 0
        bx      lr
.endm

CONTROL_SET   MMU_EnableICache,      CP15_CTRL_ICACHE
CONTROL_CLEAR MMU_DisableICache,     CP15_CTRL_ICACHE
CONTROL_SET   MMU_EnableDCache,      CP15_CTRL_DCACHE
CONTROL_CLEAR MMU_DisableDCache,     CP15_CTRL_DCACHE
CONTROL_SET   MMU_EnableAlignFault,  CP15_CTRL_ALIGN
CONTROL_CLEAR MMU_DisableAlignFault, CP15_CTRL_ALIGN
CONTROL_SET   MMU_EnableMMU,         CP15_CTRL_MMU
CONTROL_CLEAR MMU_DisableMMU,        CP15_CTRL_MMU
/* Fast bus mode: the core runs on HCLK; asynchronous mode: on FCLK, independently of HCLK. */
CONTROL_CLEAR MMU_SetFastBusMode,    CP15_CTRL_ASYNC_BUS
CONTROL_SET   MMU_SetAsyncBusMode,   CP15_CTRL_ASYNC_BUS

/* ---- Single CP15 writes ------------------------------------------------------------------ */

/* One MCR with the argument in r0 as data. */
.macro CP15_WRITE name, crn, crm, op2
ROUTINE \name
        mcr     p15, 0, r0, \crn, \crm, \op2
        bx      lr
.endm

/* One MCR for an operation that takes no argument: its data field should be zero. */
.macro CP15_OPERATION name, crn, crm, op2
ROUTINE \name
        mov     r0, #0
        mcr     p15, 0, r0, \crn, \crm, \op2
        bx      lr
.endm

CP15_WRITE     MMU_SetTTBase,                  c2,  c0,  0
CP15_WRITE     MMU_SetDomain,                  c3,  c0,  0
CP15_OPERATION MMU_InvalidateIDCache,          c7,  c7,  0
CP15_OPERATION MMU_InvalidateICache,           c7,  c5,  0
CP15_WRITE     MMU_InvalidateICacheMVA,        c7,  c5,  1
CP15_WRITE     MMU_PrefetchICacheMVA,          c7,  c13, 1
CP15_OPERATION MMU_InvalidateDCache,           c7,  c6,  0
CP15_WRITE     MMU_InvalidateDCacheMVA,        c7,  c6,  1
CP15_WRITE     MMU_CleanDCacheMVA,             c7,  c10, 1
CP15_WRITE     MMU_CleanInvalidateDCacheMVA,   c7,  c14, 1
CP15_WRITE     MMU_CleanDCacheIndex,           c7,  c10, 2
CP15_WRITE     MMU_CleanInvalidateDCacheIndex, c7,  c14, 2
CP15_OPERATION MMU_WaitForInterrupt,           c7,  c0,  4
CP15_OPERATION MMU_InvalidateTLB,              c8,  c7,  0
CP15_OPERATION MMU_InvalidateITLB,             c8,  c5,  0
CP15_WRITE     MMU_InvalidateITLBMVA,          c8,  c5,  1
CP15_OPERATION MMU_InvalidateDTLB,             c8,  c6,  0
CP15_WRITE     MMU_InvalidateDTLBMVA,          c8,  c6,  1
CP15_WRITE     MMU_SetDCacheLockdownBase,      c9,  c0,  0
CP15_WRITE     MMU_SetICacheLockdownBase,      c9,  c0,  1
CP15_WRITE     MMU_SetDTLBLockdown,            c10, c0,  0
CP15_WRITE     MMU_SetITLBLockdown,            c10, c0,  1
CP15_WRITE     MMU_SetProcessId,               c13, c0,  0
