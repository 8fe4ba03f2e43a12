// The page templates and how a page is drawn, shared by the panel's server
// and the WHM plug-in: the same pages, with the plug-in's URL as their base.
//
// Thread safety: Templates is immutable once parsed; Render may be called
// from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <kainjow/mustache.hpp>

#include "errs/error.h"

namespace kelbo::webui {

// The parsed templates index.html, login.html and setup.html.
struct Templates {
  std::map<std::string, std::unique_ptr<kainjow::mustache::mustache>, std::less<>> pages;
};

[[nodiscard]] Result<std::shared_ptr<const Templates>> ParseTemplates();

// What every page gets. base: the WHM plug-in's URL, empty in the panel.
struct PageData {
  std::string user, csrf, hostname, version, error, lang, theme, mode, base;
};

// The page `name` drawn with d (its error already in d.lang); empty when the
// templates lack it.
std::string Render(const Templates& t, std::string_view name, const PageData& d);

}  // namespace kelbo::webui
