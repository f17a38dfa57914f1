# cmake -DIN=<file> -DOUT=<source> -DFUNC=<name> [-DNS=<namespace>] -P embed_page.cmake: writes a C++
# source whose function <namespace>::<name>() (kwo::cmd by default) returns the file's bytes, so served
# pages need no file at run time. Bytes are unsigned, so pages may hold any UTF-8 text.
if(NOT NS)
  set(NS kwo::cmd)
endif()
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" n)
math(EXPR size "${n} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT}.tmp "// Written by the build from ${IN}.\n#include <string_view>\n\nnamespace ${NS} {\nnamespace {\nconst unsigned char k${FUNC}Bytes[] = {\n${bytes}0};\n}  // namespace\nstd::string_view ${FUNC}() { return std::string_view(reinterpret_cast<const char*>(k${FUNC}Bytes), ${size}); }\n}  // namespace ${NS}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
