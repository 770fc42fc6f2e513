/* Start-up module: the exception vector area, the reset sequence up to Main, the NAND boot copy,
 * the interrupt dispatcher, power-down and sleep wake-up, and the clock-ratio and pin-test
 * routines.
 *
 * Everything in section .boot may run from boot memory at address 0 (NAND boot SRAM or NOR flash)
 * before the image is at its link address: it uses only relative branches, finds its own tables
 * relative to the executing code, and uses absolute addresses only for registers, the fixed RAM
 * areas and its jumps to link addresses. The linker script places .boot first and asserts that it
 * lies within the 4 KB that NAND boot makes available. */
#include "2440addr.h"
#include "2440slib.h"
#include "config.h"
#include "memmap.h"

        .syntax unified
        .arm

/* Chip bits used here. */
        .equ    ALL_SUB_SOURCES,        0x7FFF          @ the 15 bits of INTSUBMSK
        .equ    GSTATUS2_OFFRST,        0x2             @ reset caused by a wake-up from sleep
        .equ    BWSCON_DW0_MASK,        0x6             @ bank 0 data width, read from the OM pins: 0 on NAND boot
        .equ    GPF0,                   0x1             @ the key
        .equ    GPF_KEY_CLEAR_CON,      0x55AA          @ GPF0-GPF3 EINT0-EINT3, GPF4-GPF7 outputs
        .equ    REFRESH_SELF,           (1 << 22)       @ SDRAM self-refresh
        .equ    REFRESH_COUNT_MASK_HI,  0x700           @ refresh count, bits 10:0, as two encodable masks
        .equ    REFRESH_COUNT_MASK_LO,  0x0FF
        .equ    CLKCON_SLEEP,           (1 << 3)
        .equ    MISCCR_SDRAM_SLEEP,     (7 << 17)       @ SCLK0, SCLK1 and SCKE held low in sleep
        .equ    SMRDATA_SIZE,           13 * 4          @ BWSCON ... MRSRB7

/* NAND controller: registers as offsets from NFCONF, bits and commands. */
        .equ    NFCONT_OFS,             NFCONT_ADDR - NFCONF_ADDR
        .equ    NFCMMD_OFS,             NFCMMD_ADDR - NFCONF_ADDR
        .equ    NFADDR_OFS,             NFADDR_ADDR - NFCONF_ADDR
        .equ    NFDATA_OFS,             NFDATA_ADDR - NFCONF_ADDR
        .equ    NFSTAT_OFS,             NFSTAT_ADDR - NFCONF_ADDR
        .equ    NFCONF_BOOT,            0x7770          @ TACLS 3, TWRPH0 7, TWRPH1 7 (longest), 8-bit bus
        .equ    NFCONT_BOOT,            0x73            @ controller on, chip deselected, ECC initialised, both ECCs locked
        .equ    NFCONT_MODE,            0x1             @ controller on
        .equ    NFCONT_nCE,             0x2             @ set: chip deselected
        .equ    NFCONT_INIT_ECC,        0x10
        .equ    NFSTAT_RnB,             0x1             @ device ready
        .equ    NAND_CMD_READ_MAIN,     0x00
        .equ    NAND_CMD_READ_SPARE,    0x50
        .equ    NAND_CMD_STATUS,        0x70
        .equ    NAND_CMD_READ_ID,       0x90
        .equ    NAND_STATUS_READY,      0x40
        .equ    NAND_BAD_BLOCK_COLUMN,  5               @ spare-area byte of a block's first page: 0xFF when good
        .equ    NAND_ID_3CYCLE_A,       0xEC73          @ the devices that take three address cycles
        .equ    NAND_ID_3CYCLE_B,       0xEC75

/* During the NAND copy this register says whether page numbers take a third byte (four address
 * cycles); only the boot SRAM and registers can hold it before the copy has run. */
nand_four_cycles .req r10

/* Busy-waits `count` decrements of `reg`. */
.macro SOFTWARE_DELAY reg, count
        ldr     \reg, =\count
.Ldelay\@:
        subs    \reg, \reg, #1
        bne     .Ldelay\@
.endm

/* Writes the thirteen SMRDATA words to BWSCON ... MRSRB7, reading the table relative to the
 * executing code and never through SDRAM, which only works after this. Uses r0-r3. */
.macro LOAD_MEMORY_CONTROLLER
        adrl    r0, SMRDATA
        ldr     r1, =BWSCON_ADDR
        add     r2, r0, #SMRDATA_SIZE
.Lload_memory_controller\@:
        ldr     r3, [r0], #4
        str     r3, [r1], #4
        cmp     r0, r2
        bne     .Lload_memory_controller\@
.endm

.macro ROUTINE name
        .global \name
        .type   \name, %function
        .balign 4
\name:
.endm

        .section .boot, "ax", %progbits

/* ---- Vector area: image offset 0 -------------------------------------------------------- */

        .global ResetEntry
        .type   ResetEntry, %function
ResetEntry:
        b       Reset_Start             @ 0x00 reset
        b       Forward_Undef           @ 0x04 undefined instruction
        b       Forward_Swi             @ 0x08 software interrupt
        b       Forward_PrefetchAbort   @ 0x0C prefetch abort
        b       Forward_DataAbort       @ 0x10 data abort
        b       .                       @ 0x14 reserved
        b       Forward_Irq             @ 0x18 IRQ
        b       Forward_Fiq             @ 0x1C FIQ
        b       Power_Down              @ 0x20 fixed entry of the power-down routine

/* Trampolines: jump to the handler whose address is in a RamVectorTable slot, staying in the
 * exception's mode and leaving every register, the flags, LR and SPSR as the exception entry set
 * them. The handler address goes through a reserved stack word (8 bytes below SP at the jump). */
.macro FORWARD name, slot
ROUTINE \name
        sub     sp, sp, #4              @ the word that receives the handler address
        stmfd   sp!, {r0}
        ldr     r0, =RAM_VECTOR_BASE + \slot
        ldr     r0, [r0]
        str     r0, [sp, #4]
        ldmfd   sp!, {r0, pc}           @ r0 back, on to the handler, SP as on entry
.endm

FORWARD Forward_Undef,          RAMVEC_UNDEF_OFFSET
FORWARD Forward_Swi,            RAMVEC_SWI_OFFSET
FORWARD Forward_PrefetchAbort,  RAMVEC_PABORT_OFFSET
FORWARD Forward_DataAbort,      RAMVEC_DABORT_OFFSET
FORWARD Forward_Irq,            RAMVEC_IRQ_OFFSET
FORWARD Forward_Fiq,            RAMVEC_FIQ_OFFSET

/* IRQ dispatcher, the handler in RamVec_Irq: jumps through RamVec_Int[INTOFFSET] in IRQ mode
 * with every register intact (12 bytes below SP at the jump). It does not acknowledge the
 * source; the source's handler does. */
ROUTINE IsrIRQ
        sub     sp, sp, #4              @ the word that receives the handler address
        stmfd   sp!, {r8, r9}
        ldr     r9, =INTOFFSET_ADDR
        ldr     r9, [r9]
        ldr     r8, =RAM_VECTOR_BASE + RAMVEC_INT_OFFSET
        ldr     r8, [r8, r9, lsl #2]
        str     r8, [sp, #8]
        ldmfd   sp!, {r8, r9, pc}

        .ltorg

/* ---- Reset sequence ---------------------------------------------------------------------- */

/* Entered from the reset vector, as after any ARM reset: SVC mode, IRQ and FIQ disabled, ARM
 * state, MMU and caches off. Runs from boot memory at 0 (NAND boot SRAM, NOR flash) or from
 * SDRAM at 0x30000000 when a loader started the image there; never returns. */
ROUTINE Reset_Start
        @ Watchdog and its reset off, so that it cannot restart the board in the middle.
        ldr     r0, =WTCON_ADDR
        mov     r1, #0
        str     r1, [r0]

        @ Every interrupt source masked, so that nothing is taken until a driver asks for it.
        ldr     r0, =INTMSK_ADDR
        mvn     r1, #0
        str     r1, [r0]

        @ Every sub-source masked as well.
        ldr     r0, =INTSUBMSK_ADDR
        ldr     r1, =ALL_SUB_SOURCES
        str     r1, [r0]

        @ Longest PLL lock times, so the clocks are stable before the core runs on them.
        ldr     r0, =LOCKTIME_ADDR
        ldr     r1, =RESET_LOCKTIME
        str     r1, [r0]

        @ FCLK:HCLK:PCLK = 1:4:8 before the MPLL raises FCLK, so HCLK and PCLK never overshoot.
        ldr     r0, =CLKDIVN_ADDR
        mov     r1, #RESET_CLKDIVN
        str     r1, [r0]

        @ Asynchronous bus mode: with HCLK below FCLK the core must be clocked from FCLK.
        mrc     p15, 0, r0, c1, c0, 0
        orr     r0, r0, #CP15_CTRL_ASYNC_BUS
        mcr     p15, 0, r0, c1, c0, 0

        @ UPLL to 48 MHz (USB clock).
        ldr     r0, =UPLLCON_ADDR
        ldr     r1, =RESET_UPLLCON
        str     r1, [r0]

        @ The chip wants about seven instructions between the UPLL and the MPLL settings.
        .rept   7
        nop
        .endr

        @ MPLL to 400 MHz: FCLK 400 MHz, HCLK 100 MHz, PCLK 50 MHz.
        ldr     r0, =MPLLCON_ADDR
        ldr     r1, =RESET_MPLLCON
        str     r1, [r0]

        @ A wake-up from sleep resumes the code that went to sleep instead of starting afresh.
        ldr     r0, =GSTATUS2_ADDR
        ldr     r1, [r0]
        tst     r1, #GSTATUS2_OFFRST
        bne     Sleep_Resume

        .global StartPointAfterSleepWakeUp
StartPointAfterSleepWakeUp:
        @ Memory controller programmed from SMRDATA: SDRAM becomes usable.
        LOAD_MEMORY_CONTROLLER

        @ Let the SDRAM settle before its first access.
        SOFTWARE_DELAY r0, 4096

        @ GPF0-GPF7 inputs without pull-ups, so that the key on GPF0 can be read.
        ldr     r0, =GPFCON_ADDR
        mov     r1, #0
        str     r1, [r0]
        ldr     r0, =GPFUP_ADDR
        mov     r1, #0xFF
        str     r1, [r0]

        .global Sdram_ClearOnKey
Sdram_ClearOnKey:
        @ Key held (GPF0 low) at a boot from flash: zero all of SDRAM. Never while the image runs
        @ from SDRAM, where the clear would erase the image itself.
        ldr     r0, =GPFDAT_ADDR
        ldr     r1, [r0]
        tst     r1, #GPF0
        bne     .Lsdram_clear_done
        adrl    r1, ResetEntry
        cmp     r1, #0
        bne     .Lsdram_clear_done
        ldr     r0, =GPFCON_ADDR
        ldr     r1, =GPF_KEY_CLEAR_CON
        str     r1, [r0]
        ldr     r0, =GPFDAT_ADDR
        mov     r1, #0
        str     r1, [r0]
        ldr     r8, =SDRAM_BASE
        ldr     r9, =SDRAM_BASE + SDRAM_SIZE
        mov     r0, #0
        mov     r1, #0
        mov     r2, #0
        mov     r3, #0
        mov     r4, #0
        mov     r5, #0
        mov     r6, #0
        mov     r7, #0
1:      stmia   r8!, {r0-r7}            @ 32 bytes a store
        cmp     r8, r9
        blo     1b
.Lsdram_clear_done:

        @ A stack for every mode the system uses; SVC with IRQ and FIQ enabled from here on.
        bl      Stacks_SetUp

        @ NOR boot (bank 0 has a data width): copy the image from NOR in the common path.
        ldr     r0, =BWSCON_ADDR
        ldr     r0, [r0]
        ands    r0, r0, #BWSCON_DW0_MASK
        bne     copy_proc_beg

        @ NAND boot, unless a loader already placed the image in SDRAM: copy it from NAND.
        adrl    r0, ResetEntry
        cmp     r0, #0
        bne     copy_proc_beg
        b       Nand_BootCopy

        .ltorg

/* Data preparation, reached by a relative branch or, after the NAND copy, at its link address.
 * Brings ER_ROM1 to its link address if it is not there, copies the initialised data from the
 * load image (right behind ER_ROM1) and zeroes the zero-initialised data. */
        .global copy_proc_beg
copy_proc_beg:
        @ S: where the image's first word is now.
        adrl    r0, ResetEntry
        ldr     r1, =Image$$ER_ROM1$$RO$$Base
        ldr     r2, =Image$$ER_ROM1$$RO$$Limit
        cmp     r0, r1
        moveq   r0, r2                  @ at the link address: the initial data follows ER_ROM1
        beq     .Lcopy_initialised_data

        @ ER_ROM1 to its link address, 16 bytes at a time.
1:      ldmia   r0!, {r4-r7}
        stmia   r1!, {r4-r7}
        cmp     r1, r2
        blo     1b

        @ The last block may have passed the limit: take the overshoot off the source, which then
        @ points at S + size of ER_ROM1, the initial data.
        sub     r1, r1, r2
        sub     r0, r0, r1

.Lcopy_initialised_data:
        @ Initialised data, word by word, up to the (word-aligned) start of the zeroed part.
        ldr     r1, =Image$$RW_RAM1$$RW$$Base
        ldr     r3, =Image$$RW_RAM1$$ZI$$Base
2:      cmp     r1, r3
        ldrlo   r2, [r0], #4
        strlo   r2, [r1], #4
        blo     2b

        @ Zero-initialised data cleared.
        ldr     r3, =Image$$RW_RAM1$$ZI$$Limit
        mov     r2, #0
3:      cmp     r1, r3
        strlo   r2, [r1], #4
        blo     3b

        @ From here on the image executes at its link address in SDRAM, in every boot case.
        ldr     pc, =.Lat_link_address
.Lat_link_address:

        @ Interrupts dispatch through IsrIRQ.
        ldr     r0, =RAM_VECTOR_BASE + RAMVEC_IRQ_OFFSET
        ldr     r1, =IsrIRQ
        str     r1, [r0]

        @ The C library keeps errno thread-local: its thread pointer must address the TLS block
        @ before the first library call.
        ldr     r0, =__tls_base
        bl      _set_tls

        @ The application; should it return, stay here.
        bl      Main
        b       .

/* Gives the Undefined, Abort, IRQ and FIQ modes their stacks (IRQ and FIQ disabled in each),
 * then returns in SVC mode with its stack and IRQ and FIQ enabled. Registers only; returns
 * through SVC's own LR, which the mode changes leave alone. */
.macro MODE_STACK mode, top
        orr     r1, r0, #(\mode | PSR_I_BIT | PSR_F_BIT)
        msr     cpsr_cxsf, r1
        ldr     sp, =\top
.endm

ROUTINE Stacks_SetUp
        mrs     r0, cpsr
        bic     r0, r0, #PSR_MODE_MASK
        MODE_STACK PSR_MODE_UND, STACK_TOP_UND
        MODE_STACK PSR_MODE_ABT, STACK_TOP_ABT
        MODE_STACK PSR_MODE_IRQ, STACK_TOP_IRQ
        MODE_STACK PSR_MODE_FIQ, STACK_TOP_FIQ
        bic     r0, r0, #(PSR_I_BIT | PSR_F_BIT)
        orr     r1, r0, #PSR_MODE_SVC
        msr     cpsr_cxsf, r1
        ldr     sp, =STACK_TOP_SVC
        bx      lr

        .ltorg

/* ---- NAND boot copy ---------------------------------------------------------------------- */

/* The NAND routines use registers only, no stack: the controller's base in r3, scratch r0-r3 and
 * r12; Nand_BootCopy holds its state in r4, r5 and nand_four_cycles. The chip is selected by
 * clearing nCE in NFCONT. */
.macro NAND_SELECT
        ldr     r2, [r3, #NFCONT_OFS]
        bic     r2, r2, #NFCONT_nCE
        str     r2, [r3, #NFCONT_OFS]
.endm

.macro NAND_DESELECT
        ldr     r2, [r3, #NFCONT_OFS]
        orr     r2, r2, #NFCONT_nCE
        str     r2, [r3, #NFCONT_OFS]
.endm

.macro NAND_COMMAND cmd
        mov     r2, #\cmd
        strb    r2, [r3, #NFCMMD_OFS]
.endm

.macro NAND_WAIT_READY
.Lnand_wait_ready\@:
        ldr     r2, [r3, #NFSTAT_OFS]
        tst     r2, #NFSTAT_RnB
        beq     .Lnand_wait_ready\@
.endm

/* The page number's address bytes from the lowest: two, or three on a four-cycle device. */
.macro NAND_ROW_ADDRESS page
        strb    \page, [r3, #NFADDR_OFS]
        mov     r2, \page, lsr #8
        strb    r2, [r3, #NFADDR_OFS]
        cmp     nand_four_cycles, #0
        movne   r2, \page, lsr #16
        strbne  r2, [r3, #NFADDR_OFS]
.endm

/* Copies NAND pages 0-255 to SDRAM_BASE upwards, skipping bad blocks whole, switches the
 * controller off and continues at copy_proc_beg at its link address. Runs from the boot SRAM;
 * SDRAM is written only at the copy's destination. */
ROUTINE Nand_BootCopy
        ldr     r3, =NFCONF_ADDR
        ldr     r0, =NFCONF_BOOT
        str     r0, [r3]
        mov     r0, #NFCONT_BOOT
        str     r0, [r3, #NFCONT_OFS]

        @ Three address cycles for the two small devices that take them, four for any other ID.
        bl      Nand_GetChipId
        ldr     r1, =NAND_ID_3CYCLE_A
        cmp     r0, r1
        ldrne   r1, =NAND_ID_3CYCLE_B
        cmpne   r0, r1
        moveq   nand_four_cycles, #0
        movne   nand_four_cycles, #1

        bl      Nand_ProbeStatus

        mov     r4, #0                  @ page
        ldr     r5, =SDRAM_BASE         @ destination
.Lnand_next_page:
        cmp     r4, #NAND_BOOT_PAGES
        bhs     .Lnand_copied
        tst     r4, #(NAND_PAGES_PER_BLOCK - 1)
        bne     .Lnand_load
        mov     r0, r4
        bl      Nand_BlockIsBad
        cmp     r0, #0
        addne   r4, r4, #NAND_PAGES_PER_BLOCK   @ bad block: skipped, the destination stays
        bne     .Lnand_next_page
.Lnand_load:
        mov     r0, r4
        mov     r1, r5
        bl      Nand_LoadPage
        add     r5, r5, #NAND_PAGE_SIZE
        add     r4, r4, #1
        b       .Lnand_next_page
.Lnand_copied:
        ldr     r3, =NFCONF_ADDR
        ldr     r0, [r3, #NFCONT_OFS]
        bic     r0, r0, #NFCONT_MODE    @ controller off
        str     r0, [r3, #NFCONT_OFS]
        ldr     pc, =copy_proc_beg

/* Returns the device ID in r0: maker code in bits 15:8, device code in bits 7:0. */
ROUTINE Nand_GetChipId
        ldr     r3, =NFCONF_ADDR
        NAND_SELECT
        NAND_COMMAND NAND_CMD_READ_ID
        mov     r2, #0
        strb    r2, [r3, #NFADDR_OFS]
        NAND_WAIT_READY
        ldrb    r0, [r3, #NFDATA_OFS]   @ maker
        ldrb    r1, [r3, #NFDATA_OFS]   @ device
        orr     r0, r1, r0, lsl #8
        NAND_DESELECT
        bx      lr

/* Reads the status byte once and drops it. */
ROUTINE Nand_ProbeStatus
        ldr     r3, =NFCONF_ADDR
        NAND_SELECT
        NAND_COMMAND NAND_CMD_STATUS
        ldrb    r0, [r3, #NFDATA_OFS]
        NAND_DESELECT
        bx      lr

/* With the device selected: waits until its status byte says ready, then returns it to data
 * output. Changes r2 and r3 only. */
ROUTINE Nand_WaitStatusReady
        ldr     r3, =NFCONF_ADDR
        NAND_COMMAND NAND_CMD_STATUS
1:      ldrb    r2, [r3, #NFDATA_OFS]
        tst     r2, #NAND_STATUS_READY
        beq     1b
        NAND_COMMAND NAND_CMD_READ_MAIN
        bx      lr

/* r0 = a page of the block; returns r0 = 0 for a good block, non-zero for a bad one, judged by
 * the marker in the spare area of the block's first page. */
ROUTINE Nand_BlockIsBad
        bic     r0, r0, #(NAND_PAGES_PER_BLOCK - 1)
        ldr     r3, =NFCONF_ADDR
        NAND_SELECT
        NAND_COMMAND NAND_CMD_READ_SPARE
        mov     r2, #NAND_BAD_BLOCK_COLUMN
        strb    r2, [r3, #NFADDR_OFS]
        NAND_ROW_ADDRESS r0
        SOFTWARE_DELAY r12, 100
        NAND_WAIT_READY
        ldrb    r0, [r3, #NFDATA_OFS]
        subs    r0, r0, #0xFF
        NAND_COMMAND NAND_CMD_READ_MAIN
        NAND_DESELECT
        bx      lr

/* r0 = page, r1 = destination: copies the page's 512 main-area bytes, one byte at a time. */
ROUTINE Nand_LoadPage
        mov     r12, lr                 @ the return address, across Nand_WaitStatusReady
        ldr     r3, =NFCONF_ADDR
        NAND_SELECT
        NAND_COMMAND NAND_CMD_READ_MAIN
        mov     r2, #0                  @ column 0
        strb    r2, [r3, #NFADDR_OFS]
        NAND_ROW_ADDRESS r0
        ldr     r2, [r3, #NFCONT_OFS]
        orr     r2, r2, #NFCONT_INIT_ECC
        str     r2, [r3, #NFCONT_OFS]
        bl      Nand_WaitStatusReady
        add     r0, r1, #NAND_PAGE_SIZE
1:      ldrb    r2, [r3, #NFDATA_OFS]
        strb    r2, [r1], #1
        cmp     r1, r0
        bne     1b
        NAND_DESELECT
        bx      r12

        .ltorg

/* ---- Power-down and wake-up --------------------------------------------------------------- */

/* Power_Down(clkcon), entered through image offset 0x20. SDRAM goes into self-refresh while
 * CLKCON takes the value; for idle and other modes normal refresh is restored and the routine
 * returns, for sleep (CLKCON bit 3) it never returns. Registers only, and every address is in a
 * register before self-refresh starts, so that no data access reaches SDRAM while it is
 * unusable; the caller arranges that the instructions come from the instruction cache or boot
 * memory, and that no interrupt handler in SDRAM runs meanwhile. */
ROUTINE Power_Down
        ldr     r1, =REFRESH_ADDR
        ldr     r12, =CLKCON_ADDR
        tst     r0, #CLKCON_SLEEP
        bne     .Lpower_down_sleep
        @ Self-refresh on, keeping the refresh settings to restore.
        ldr     r2, [r1]
        orr     r3, r2, #REFRESH_SELF
        str     r3, [r1]
        SOFTWARE_DELAY r3, 16
        @ The power mode; idle stops the core here until an interrupt ends it.
        str     r0, [r12]
        SOFTWARE_DELAY r3, 32
        @ Auto-refresh with the earlier settings.
        str     r2, [r1]
        bx      lr
.Lpower_down_sleep:
        ldr     r2, =MISCCR_ADDR
        @ Self-refresh on.
        ldr     r3, [r1]
        orr     r3, r3, #REFRESH_SELF
        str     r3, [r1]
        SOFTWARE_DELAY r3, 16
        @ Hold the SDRAM signals in their sleep state.
        ldr     r3, [r2]
        orr     r3, r3, #MISCCR_SDRAM_SLEEP
        str     r3, [r2]
        @ Sleep; the wake-up restarts the chip through the reset vector.
        str     r0, [r12]
        b       .

/* Wake-up from sleep, after the first steps of the reset sequence, from boot memory, without a
 * stack and before SDRAM is usable: releases the SDRAM signals, restores the memory controller
 * and continues at the resume address the sleeping code left in GSTATUS3. */
ROUTINE Sleep_Resume
        @ SDRAM signals back to normal operation.
        ldr     r1, =MISCCR_ADDR
        ldr     r0, [r1]
        bic     r0, r0, #MISCCR_SDRAM_SLEEP
        str     r0, [r1]
        @ Memory controller as at a cold start.
        LOAD_MEMORY_CONTROLLER
        SOFTWARE_DELAY r0, 256
        @ Resume where the code that went to sleep asked.
        ldr     r0, =GSTATUS3_ADDR
        ldr     pc, [r0]

        .ltorg

/* ---- Memory-controller table ------------------------------------------------------------- */

/* BWSCON ... MRSRB7 in register order; read from the executing image by the reset sequence and
 * by the wake-up path. Field codes as the chip's documentation gives them. */
        .balign 4
        .global SMRDATA
        .type   SMRDATA, %object
SMRDATA:
        .word   0x22121110      @ BWSCON: banks 1-3, 5 16-bit; 4, 6, 7 32-bit; no wait, no UB/LB
        .word   0x00007FF4      @ BANKCON0: Tacs 4, Tcos 4, Tacc 14, Tcoh 4, Tcah 4, Tacp 3 clocks
        .word   0x00002E50      @ BANKCON1: Tacs 1, Tcos 1, Tacc 10, Tcoh 1, Tcah 1, Tacp 2 clocks
        .word   0x00002E50      @ BANKCON2
        .word   0x00002E50      @ BANKCON3
        .word   0x00002E50      @ BANKCON4
        .word   0x00002E50      @ BANKCON5
        .word   0x00018005      @ BANKCON6: SDRAM, Trcd 3 clocks, 9 column bits
        .word   0x00018005      @ BANKCON7
        .word   0x009604F4      @ REFRESH: on, auto, Trp 3, Tsrc 5, count 1268: every 7.81 us at HCLK 100 MHz
        .word   0x00000032      @ BANKSIZE: no burst, SCKE power-down, SCLK only on access, 128 MB banks
        .word   0x00000030      @ MRSRB6: CAS latency 3, sequential, burst length 1
        .word   0x00000030      @ MRSRB7
        .if     . - SMRDATA != SMRDATA_SIZE
        .error  "SMRDATA must hold one word per register from BWSCON to MRSRB7"
        .endif
        .size   SMRDATA, SMRDATA_SIZE

/* ---- Clock ratio and pin test (ordinary code) -------------------------------------------- */

        .text

/* A clock-ratio switch: CLKDIVN, then the SDRAM refresh count that keeps the refresh period at
 * the new HCLK; the nops let the divider change settle around the REFRESH update. */
.macro CLOCK_RATIO_ROUTINE name, clkdivn, refresh_count
ROUTINE \name
        ldr     r0, =CLKDIVN_ADDR
        mov     r1, #\clkdivn
        str     r1, [r0]
        .rept   5
        nop
        .endr
        ldr     r0, =REFRESH_ADDR
        ldr     r1, [r0]
        bic     r1, r1, #REFRESH_COUNT_MASK_HI
        bic     r1, r1, #REFRESH_COUNT_MASK_LO
        orr     r1, r1, #\refresh_count
        str     r1, [r0]
        .rept   5
        nop
        .endr
        bx      lr
.endm

/* FCLK:HCLK:PCLK = 1:2:4 (HDIVN 1, PDIVN 1); count 1136: a refresh every 913 HCLK cycles. */
        CLOCK_RATIO_ROUTINE CLKDIV124, 3, 0x470
/* FCLK:HCLK:PCLK = 1:4:4 (HDIVN 2, PDIVN 0); count 1584: a refresh every 465 HCLK cycles. */
        CLOCK_RATIO_ROUTINE CLKDIV144, 4, 0x630

/* Blinks GPF4-GPF7 in two alternating pairs for ever. */
ROUTINE Led_Test
        ldr     r0, =GPFCON_ADDR
        mov     r1, #0x5500             @ GPF4-GPF7 outputs, GPF0-GPF3 inputs
        str     r1, [r0]
        ldr     r0, =GPFDAT_ADDR
.Lled_test_blink:
        mov     r1, #0x50               @ GPF4 and GPF6 high
        str     r1, [r0]
        SOFTWARE_DELAY r2, 0x100000
        mov     r1, #0xA0               @ GPF5 and GPF7 high
        str     r1, [r0]
        SOFTWARE_DELAY r2, 0x100000
        b       .Lled_test_blink

        .ltorg
