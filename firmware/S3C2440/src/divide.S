/* Unsigned 32-bit division for the compiler's run-time calls: the ARM920T has no divide
 * instruction. One routine serves __aeabi_uidiv (the quotient in r0) and __aeabi_uidivmod (the
 * quotient in r0, the remainder in r1). It shifts and subtracts one bit a pass, 32 passes: about
 * 230 instructions a division, in 44 bytes where the compiler library's unrolled one takes 280. Every
 * division in this firmware runs at set-up or formats a number for the console, where the time
 * does not matter. No divisor is 0 in it; a 0 would give the quotient 0xFFFFFFFF and the
 * dividend as the remainder. */
        .syntax unified
        .arm
        @ Placed with the libraries' code (firmware.ld), as the library routine it stands for.
        .section .runtime.__aeabi_uidivmod, "ax", %progbits
        .global __aeabi_uidivmod
        .type   __aeabi_uidivmod, %function
        .global __aeabi_uidiv
        .type   __aeabi_uidiv, %function
        .balign 4
__aeabi_uidiv:
__aeabi_uidivmod:
        mov     r2, #0                  @ remainder
        mov     r3, #32                 @ passes
1:
        /* The next dividend bit into the remainder, the quotient bits up by one; the carry is
         * bit 32 of the remainder, which can be set only when the divisor is above 2^31. */
        adds    r0, r0, r0
        adcs    r2, r2, r2
        cmpcc   r2, r1                  @ C: the remainder (33 bits) >= divisor
        subcs   r2, r2, r1
        orrcs   r0, r0, #1
        subs    r3, r3, #1
        bne     1b
        mov     r1, r2
        bx      lr
        .size   __aeabi_uidivmod, . - __aeabi_uidivmod
        .size   __aeabi_uidiv, . - __aeabi_uidiv
