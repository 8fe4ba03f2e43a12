// The panel's files built into the program: the page templates (".html",
// drawn by the server, never served as files), the scripts, the style
// sheet and the icon.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kelbo::webui {

// The bytes of assets/<name>, or none.
std::optional<std::string_view> EmbeddedFile(std::string_view name);
// The names EmbeddedFile knows: the assets, fonts/<name> and <name>.gz.
std::vector<std::string_view> EmbeddedNames();

}  // namespace kelbo::webui
