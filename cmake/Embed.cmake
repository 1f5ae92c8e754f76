# ostevin_embed(<out-var> <symbol> <file>)
# Embeds a file as the constant byte array <symbol> (followed by one zero
# byte, so a text can be used as a C string) and <symbol>_size (its length
# without that byte), through the assembler's .incbin: fast to build even for
# a module of several megabytes.  Appends the generated source to <out-var>.
function(ostevin_embed out_var symbol file)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.S")
  file(WRITE "${asm}.in"
"    .section .rodata
    .global ${symbol}
    .type ${symbol}, @object
    .balign 64
${symbol}:
    .incbin \"${file}\"
${symbol}_end:
    .byte 0
    .global ${symbol}_size
    .type ${symbol}_size, @object
    .balign 8
${symbol}_size:
    .quad ${symbol}_end - ${symbol}
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file("${asm}.in" "${asm}" COPYONLY)
  set_source_files_properties("${asm}" PROPERTIES OBJECT_DEPENDS "${file}")
  set(${out_var} ${${out_var}} "${asm}" PARENT_SCOPE)
endfunction()
