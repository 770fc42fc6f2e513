#!/bin/sh
# Fails when the linked image holds code the ARM920T (ARMv4T, ARM state only here) cannot run:
# any Thumb code, or any instruction outside the ARMv4 ARM instruction set (blx, clz, ldrd,
# strd, pld, bkpt, qadd, smulxy, mcrr, ldc2, the ARMv6 and later instructions, VFP/NEON...).
# Every disassembled mnemonic is checked against the ARMv4 set rather than against a list of
# later instructions, so nothing new slips through.
# Usage: check_isa.sh <objdump> <readelf> <elf>
set -eu
objdump=$1
readelf=$2
elf=$3

# Thumb code: Thumb mapping symbols ($t) or function symbols with the Thumb bit set.
thumb=$("$readelf" -sW "$elf" | awk '
  $8 ~ /^\$t(\.|$)/ { print "  Thumb code at 0x" $2; next }
  $4 == "FUNC" && $2 ~ /[13579bdf]$/ { print "  Thumb function " $8 " at 0x" $2 }')

# Instructions: every line "address:<TAB>encoding <TAB>mnemonic<TAB>operands" of the
# disassembly. An ARM instruction has an 8-digit encoding; anything else is Thumb. Literal pools
# show as .word, data objects as dump lines without a mnemonic field.
foreign=$("$objdump" -d "$elf" | awk -F '\t' '
  function armv4(m,    cond) {
    cond = "(eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le|al)?"
    return m ~ ("^(and|eor|sub|rsb|add|adc|sbc|rsc|orr|mov|bic|mvn|lsl|lsr|asr|ror|rrx|mul|mla|umull|umlal|smull|smlal)s?" cond "$") ||
           m ~ ("^(tst|teq|cmp|cmn|b|bl|bx|mrs|msr|svc|swi|swp|swpb|cdp|mcr|mrc|adr|nop|push|pop)" cond "$") ||
           m ~ ("^(ldr|str)(b|t|bt|h|sb|sh)?" cond "$") ||
           m ~ ("^(ldm|stm)(ia|ib|da|db|fd|fa|ed|ea)?" cond "$") ||
           m ~ ("^(ldc|stc)l?" cond "$") ||
           m ~ "^\\.(word|short|byte)$"
  }
  $1 ~ /^ *[0-9a-f]+:$/ && NF >= 3 {
    m = $3; sub(/ .*/, "", m)
    arm = $2 ~ /^[0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f][0-9a-f] $/
    # "nop {n}" is the ARMv6K hint; the ARMv4 nop is mov r0, r0.
    if (!arm || !armv4(m) || (m == "nop" && $4 ~ /^\{/)) print "  " $1 " " $3 " " $4
  }')

if [ -n "$thumb" ] || [ -n "$foreign" ]; then
  echo "error: $elf holds code the ARM920T (ARMv4T, ARM state) cannot execute:" >&2
  [ -n "$thumb" ] && printf '%s\n' "$thumb" >&2
  [ -n "$foreign" ] && printf '%s\n' "$foreign" | head -n 40 >&2
  exit 1
fi
echo "ISA check: $(basename "$elf") holds ARMv4 ARM code only"
