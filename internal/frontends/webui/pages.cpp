/*
 * Parses the embedded page templates once and then fills one of them by name for each request. The
 * server parses them before it opens its listener, so a missing or broken template stops the
 * start. Render builds a fresh set of values from PageData on each call and only reads the shared
 * templates.
 */
#include "webui/pages.h"

#include <functional>

#include "i18n/i18n.h"
#include "msg/msg.h"
#include "webui/assets.h"
#include "webui/http.h"

namespace kelbo::webui {

namespace mustache = kainjow::mustache;

// The first page that is missing or does not parse ends the whole call, so a returned Templates
// holds all three.
Result<std::shared_ptr<const Templates>> ParseTemplates() {
  auto t = std::make_shared<Templates>();
  for (const char* name : {"index.html", "login.html", "setup.html"}) {
    auto text = EmbeddedFile(name);
    if (!text) return Fail(errs::Errorf("šablon {} nedostaje", name));
    auto m = std::make_unique<mustache::mustache>(std::string(*text));
    if (!m->is_valid()) return Fail(errs::Errorf("šablon {}: {}", name, m->error_message()));
    t->pages.emplace(name, std::move(m));
  }
  return std::shared_ptr<const Templates>(std::move(t));
}

std::string Render(const Templates& t, std::string_view name, const PageData& d) {
  auto it = t.pages.find(name);
  if (it == t.pages.end()) return {};
  mustache::data v;
  v.set("User", d.user);
  v.set("CSRF", d.csrf);
  v.set("Hostname", d.hostname);
  v.set("Version", d.version);
  v.set("Lang", d.lang);
  v.set("Theme", d.theme);
  v.set("Mode", d.mode);
  v.set("WHM", mustache::data(!d.base.empty()));
  v.set("Initial", Initial(d.user));
  // The templates' functions: {{#t}}text{{/t}} translates, {{#asset}} and
  // {{#url}} give the links; their results are escaped here, once.
  auto fn = [](std::function<std::string(const std::string&)> f) {
    // The renderer is ignored, so f gets the section's raw text and a tag nested in it would not
    // be expanded. Escaping matters for links too: "index.cgi?a=app.js&v=0.9.3" needs its "&"
    // written as an entity inside HTML.
    return mustache::data(mustache::lambda2{
        [f](const std::string& text, const mustache::renderer&) { return mustache::html_escape(f(text)); }});
  };
  v.set("t", fn([l = d.lang](const std::string& text) { return i18n::T(l, text); }));
  v.set("asset", fn([base = d.base, ver = d.version](const std::string& f) { return AssetURL(base, ver, f); }));
  v.set("url", fn([base = d.base, csrf = d.csrf](const std::string& f) { return AppURL(base, csrf, f); }));
  v.set("HasUser", mustache::data(!d.user.empty()));
  v.set("HtmlLang", d.lang == "en" ? "en" : "sr-Latn");
  v.set("LangEn", mustache::data(d.lang == "en"));
  // Tested as "not en", so exactly one language flag is set whatever d.lang holds; the theme flags
  // below fall back to dark the same way.
  v.set("LangSr", mustache::data(d.lang != "en"));
  v.set("ThemeLight", mustache::data(d.theme == "light"));
  v.set("ThemeDark", mustache::data(d.theme != "light"));
  if (d.error.empty()) {
    // A false value, not an empty string, is what makes a mustache section on Error be skipped.
    v.set("Error", mustache::data(false));
  } else {
    v.set("Error", d.error);
  }
  return it->second->render(v);
}

}  // namespace kelbo::webui
