# Script mode: embeds every file below DIR into the program through the assembler's .incbin
# (fast for megabytes of interface files). Writes OUT_S (the data) and OUT_CC (the table
#   extern const qv::EmbeddedFile SYMBOL[]; extern const size_t SYMBOL_count;
# with names relative to DIR, "/" separated). Files are rewritten only when they change.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
list(SORT files)
set(asm ".section .rodata\n")
set(decl "")
set(table "")
set(i 0)
foreach(f ${files})
  string(APPEND asm ".balign 16\n.global ${SYMBOL}_${i}_b\n.global ${SYMBOL}_${i}_e\n${SYMBOL}_${i}_b:\n.incbin \"${DIR}/${f}\"\n${SYMBOL}_${i}_e:\n.byte 0\n")
  string(APPEND decl "extern \"C\" const char ${SYMBOL}_${i}_b[];\nextern \"C\" const char ${SYMBOL}_${i}_e[];\n")
  string(APPEND table "  {\"${f}\", std::string_view(${SYMBOL}_${i}_b, size_t(${SYMBOL}_${i}_e - ${SYMBOL}_${i}_b))},\n")
  math(EXPR i "${i} + 1")
endforeach()
string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
# The hash of every file in the data's text, so a rebuilt interface with unchanged names still reassembles.
set(sums "")
foreach(f ${files})
  file(SHA256 ${DIR}/${f} h)
  string(APPEND sums "// ${f} ${h}\n")
endforeach()
set(cc "#include \"embed/embed.h\"\n${decl}extern const qv::EmbeddedFile ${SYMBOL}[] = {\n${table}  {nullptr, {}}};\nextern const size_t ${SYMBOL}_count = ${i};\n")
string(REPLACE "// " "# " asm_sums "${sums}")
file(WRITE ${OUT_S}.tmp "${asm_sums}${asm}")
file(COPY_FILE ${OUT_S}.tmp ${OUT_S} ONLY_IF_DIFFERENT)
file(WRITE ${OUT_CC}.tmp "${cc}")
file(COPY_FILE ${OUT_CC}.tmp ${OUT_CC} ONLY_IF_DIFFERENT)
