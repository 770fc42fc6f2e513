# Prints the section sizes of the linked firmware and the size of its load image (the .bin that
# goes to NOR flash, NAND pages or a loader), against the 131072 bytes the NAND boot copy brings in.
# Usage: cmake -DSIZE=<arm-none-eabi-size> -DELF=<elf> -DBIN=<bin> -DLIMIT=<bytes> -P size_report.cmake
execute_process(COMMAND ${SIZE} -A -x ${ELF} RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${SIZE} failed on ${ELF}")
endif()
execute_process(COMMAND ${SIZE} ${ELF})
file(SIZE ${BIN} image_bytes)
math(EXPR percent "100 * ${image_bytes} / ${LIMIT}")
message("Load image ${BIN}: ${image_bytes} bytes (${percent} % of the ${LIMIT} bytes the NAND boot copy brings in)")
