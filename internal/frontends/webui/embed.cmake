# cmake -DDIR=assets -DNAMES="a;b" [-DFONTS_DIR=dir -DFONTS="c;d"] [-DGZ_DIR=dir -DGZ="e.gz"]
#       -DOUT=file.cpp -P embed.cmake
#
# Writes a C++ source that holds the bytes of every named file of DIR, of
# FONTS_DIR under the name fonts/<name> and of GZ_DIR under its own name,
# behind
# kelbo::webui::EmbeddedFile(name). Every byte is a hex escape, so nothing
# in a file can end its literal.
set(entries "")
set(index 0)
set(sources "")
foreach(name ${NAMES})
  list(APPEND sources "${name}|${DIR}/${name}")
endforeach()
foreach(name ${FONTS})
  list(APPEND sources "fonts/${name}|${FONTS_DIR}/${name}")
endforeach()
foreach(name ${GZ})
  list(APPEND sources "${name}|${GZ_DIR}/${name}")
endforeach()
foreach(source ${sources})
  string(FIND "${source}" "|" bar)
  string(SUBSTRING "${source}" 0 ${bar} name)
  math(EXPR from "${bar} + 1")
  string(SUBSTRING "${source}" ${from} -1 path)
  if(NOT EXISTS "${path}")
    message(FATAL_ERROR "${path} is missing: run scripts/install-deps.sh (make deps)")
  endif()
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  # Whole-string passes: a loop over slices of a font's text would copy
  # the text once per slice.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${hex}")
  string(REPEAT "." 128 line)
  string(REGEX REPLACE "(${line})" "\\1\"\n    \"" escaped "${escaped}")
  set(body "    \"${escaped}\"\n")
  if(hex_len EQUAL 0)
    set(body "")
  endif()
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
#include <vector>

namespace kelbo::webui {

namespace {

${entries}
constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
${table}};

}  // namespace

std::vector<std::string_view> EmbeddedNames() {
  std::vector<std::string_view> out;
  for (const auto& f : kFiles) out.push_back(f.first);
  return out;
}

std::optional<std::string_view> EmbeddedFile(std::string_view name) {
  for (const auto& [n, data] : kFiles) {
    if (n == name) return data;
  }
  return std::nullopt;
}

}  // namespace kelbo::webui
")
file(RENAME "${OUT}.tmp" "${OUT}")
