# cmake -DIN=<file> -DOUT=<header> -DNAME=<identifier> -P embed_text.cmake
#
# Writes a header defining `inline constexpr unsigned char NAME[]` with every
# byte of IN followed by one terminating zero byte (not part of the text).
file(READ "${IN}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUT}.tmp"
  "// Generated from ${IN}; do not edit.\n"
  "#pragma once\n"
  "inline constexpr unsigned char ${NAME}[] = {${bytes}0x00};\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
