@ The initramfs's /init for the Linux boot test: says "init: hello" on its console, reads the
@ first NAND partition whole through the MTD layer (/dev/mtd0ro: every page read with the
@ controller's hardware ECC checked and corrected), prints its size, its FNV-1a hash and the ECC
@ counts of the partition (corrected bit flips, uncorrectable pages), then says "init: sleeping"
@ and sleeps for ever (an init that exits makes the kernel panic). ARMv4T, EABI system calls, no
@ library: the kernel starts it with the console already open as descriptors 0-2.
	.syntax unified
	.arm

	.equ	SYS_READ, 3
	.equ	SYS_WRITE, 4
	.equ	SYS_OPEN, 5
	.equ	SYS_PAUSE, 29
	.equ	SYS_IOCTL, 54
	.equ	O_RDONLY, 0
	.equ	ECCGETSTATS, 0x80104D12		@ _IOR('M', 18, struct mtd_ecc_stats), 16 bytes
	.equ	CHUNK, 4096
	.equ	FNV_OFFSET_BASIS, 0x811C9DC5
	.equ	FNV_PRIME, 0x01000193

	.text
	.global _start
_start:
	ldr	r1, =hello
	mov	r2, #hello_end - hello
	bl	print

	@ Open the partition read-only.
	ldr	r0, =mtd_path
	mov	r1, #O_RDONLY
	mov	r7, #SYS_OPEN
	swi	#0
	movs	r8, r0			@ r8: the descriptor
	bmi	failed

	@ Read it to its end, hashing every byte: r9 the hash, r11 the bytes read.
	ldr	r9, =FNV_OFFSET_BASIS
	ldr	r10, =FNV_PRIME
	mov	r11, #0
read_chunk:
	mov	r0, r8
	ldr	r1, =buffer
	mov	r2, #CHUNK
	mov	r7, #SYS_READ
	swi	#0
	cmp	r0, #0
	blt	failed
	beq	read_all
	add	r11, r11, r0
	ldr	r1, =buffer
	add	r2, r1, r0
hash_byte:
	ldrb	r3, [r1], #1
	eor	r9, r9, r3
	mul	r9, r10, r9
	cmp	r1, r2
	bne	hash_byte
	b	read_chunk

	@ The partition's ECC counts, then the report line.
read_all:
	mov	r0, r8
	ldr	r1, =ECCGETSTATS
	ldr	r2, =ecc_stats
	mov	r7, #SYS_IOCTL
	swi	#0
	cmp	r0, #0
	bne	failed
	mov	r0, r11
	ldr	r1, =report_bytes
	bl	hex8
	mov	r0, r9
	ldr	r1, =report_hash
	bl	hex8
	ldr	r4, =ecc_stats
	ldr	r0, [r4, #0]		@ corrected
	ldr	r1, =report_corrected
	bl	hex8
	ldr	r0, [r4, #4]		@ failed
	ldr	r1, =report_failed
	bl	hex8
	ldr	r1, =report
	mov	r2, #report_end - report
	bl	print
	b	sleep

	@ A system call failed: its error code instead of the report.
failed:
	ldr	r1, =error_code
	bl	hex8
	ldr	r1, =error
	mov	r2, #error_end - error
	bl	print

sleep:
	ldr	r1, =sleeping
	mov	r2, #sleeping_end - sleeping
	bl	print
pause:
	mov	r7, #SYS_PAUSE		@ wakes only for a signal
	swi	#0
	b	pause

@ Writes r2 bytes from r1 to stdout.
print:
	mov	r0, #1
	mov	r7, #SYS_WRITE
	swi	#0
	bx	lr

@ Writes r0 as 8 lower-case hex digits at r1.
hex8:
	mov	r2, #8
hex_digit:
	mov	r3, r0, lsr #28
	cmp	r3, #10
	addlo	r3, r3, #'0'
	addhs	r3, r3, #'a' - 10
	strb	r3, [r1], #1
	mov	r0, r0, lsl #4
	subs	r2, r2, #1
	bne	hex_digit
	bx	lr

hello:
	.ascii	"init: hello\n"
hello_end:
sleeping:
	.ascii	"init: sleeping\n"
sleeping_end:
mtd_path:
	.asciz	"/dev/mtd0ro"
	.align	2
	.ltorg

	.data
report:
	.ascii	"init: mtd0 bytes "
report_bytes:
	.ascii	"00000000 fnv1a "
report_hash:
	.ascii	"00000000 corrected "
report_corrected:
	.ascii	"00000000 failed "
report_failed:
	.ascii	"00000000\n"
report_end:
error:
	.ascii	"init: mtd0 error "
error_code:
	.ascii	"00000000\n"
error_end:

	.bss
	.align	2
ecc_stats:
	.space	16
buffer:
	.space	CHUNK

	.section .note.GNU-stack, "", %progbits	@ no executable stack
