# cmake -DIN=file -DOUT=file.cpp -P embed.cmake
#
# Writes a C++ source that holds the bytes of IN exactly as they are behind
# kelbo::defconf::Text(). Every byte is a hex escape, so nothing in the text
# can end the literal or be taken for a trigraph or a line splice.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")

set(body "")
set(at 0)
while(at LESS hex_len)
  string(SUBSTRING "${hex}" ${at} 64 chunk)  # 32 bytes per source line
  string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
  string(APPEND body "    \"${chunk}\"\n")
  math(EXPR at "${at} + 64")
endwhile()
if(body STREQUAL "")
  set(body "    \"\"\n")
endif()

file(WRITE "${OUT}.tmp"
"// Generated from ${IN}; edit that file, not this one.
#include \"defconf/defconf.h\"

namespace kelbo::defconf {

namespace {

constexpr char kText[${size} + 1] =
${body};

}  // namespace

std::string_view Text() { return std::string_view(kText, ${size}); }

}  // namespace kelbo::defconf
")
file(RENAME "${OUT}.tmp" "${OUT}")
