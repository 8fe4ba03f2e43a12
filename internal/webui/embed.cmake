# cmake -DDIR=assets -DNAMES="a;b" -DOUT=file.cpp -P embed.cmake
#
# Writes a C++ source that holds the bytes of every named file of DIR
# behind kelbo::webui::EmbeddedFile(name). Every byte is a hex escape, so
# nothing in a file can end its literal.
set(entries "")
set(index 0)
foreach(name ${NAMES})
  file(READ "${DIR}/${name}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  set(body "")
  set(at 0)
  while(at LESS hex_len)
    string(SUBSTRING "${hex}" ${at} 64 chunk)
    string(REGEX REPLACE "(..)" "\\\\x\\1" chunk "${chunk}")
    string(APPEND body "    \"${chunk}\"\n")
    math(EXPR at "${at} + 64")
  endwhile()
  if(body STREQUAL "")
    set(body "    \"\"\n")
  endif()
  string(APPEND entries "constexpr char kFile${index}[${size} + 1] =\n${body};\n")
  string(APPEND table "    {\"${name}\", std::string_view(kFile${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(WRITE "${OUT}.tmp"
"// Generated from ${DIR}; edit those files, not this one.
#include \"webui/assets.h\"

#include <utility>

namespace kelbo::webui {

namespace {

${entries}
constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
${table}};

}  // namespace

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  for (const auto& [n, data] : kFiles) {
    if (n == name) return data;
  }
  return std::nullopt;
}

}  // namespace kelbo::webui
")
file(RENAME "${OUT}.tmp" "${OUT}")
