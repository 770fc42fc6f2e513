@ The initramfs's /init for the Linux boot test: says "init: hello" on its console and then
@ sleeps for ever (an init that exits makes the kernel panic). ARMv4T, EABI system calls, no
@ library: the kernel starts it with the console already open as descriptors 0-2.
	.syntax unified
	.arm
	.text
	.global _start
_start:
	mov	r0, #1			@ stdout
	adr	r1, hello
	mov	r2, #hello_end - hello
	mov	r7, #4			@ write
	swi	#0
sleep:
	mov	r7, #29			@ pause: wakes only for a signal
	swi	#0
	b	sleep

hello:
	.ascii	"init: hello\n"
hello_end:
