# Writes OUT, a C++ file defining `extern const std::array<unsigned char, N> NAME` with the bytes
# of IN. Run with cmake -DIN=... -DOUT=... -DNAME=... -P EmbedBytes.cmake.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT}.new "// Generated from ${IN} by EmbedBytes.cmake.\n#include <array>\n\nextern const std::array<unsigned char, ${size}> ${NAME};\nconst std::array<unsigned char, ${size}> ${NAME} = {${bytes}};\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OUT}.new ${OUT})
file(REMOVE ${OUT}.new)
