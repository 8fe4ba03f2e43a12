/*
 * Parses the embedded page templates once and fills them with per-request data. ParseTemplates
 * fails on the first missing or malformed page, so a set it returns holds all three. Render only
 * reads that set, and builds links through AssetURL and AppURL so that one template serves both
 * the standalone and the plug-in layout.
 */
#include "webui/pages.h"

#include "i18n/i18n.h"
#include "msg/msg.h"
#include "webui/assets.h"
#include "webui/http.h"

namespace kelbo::webui {

namespace mustache = kainjow::mustache;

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
  // An unknown name yields an empty page, not an error.
  if (it == t.pages.end()) return {};
  auto asset = [&](std::string_view f) { return AssetURL(d.base, d.version, f); };
  mustache::data v;
  v.set("User", d.user);
  v.set("CSRF", d.csrf);
  v.set("Hostname", d.hostname);
  v.set("Version", d.version);
  v.set("Lang", d.lang);
  v.set("Theme", d.theme);
  v.set("Mode", d.mode);
  v.set("Base", d.base);
  v.set("API", AppURL(d.base, d.csrf, "api"));
  v.set("HomeURL", AppURL(d.base, d.csrf, "home"));
  v.set("SetupPageURL", AppURL(d.base, d.csrf, "setup"));
  // A non-empty base is what marks the plug-in layout.
  v.set("WHM", mustache::data(!d.base.empty()));
  v.set("Initial", Initial(d.user));
  // mustache skips a section for false but not for an empty string, so having no error must be
  // passed as false.
  if (d.error.empty()) {
    v.set("Error", mustache::data(false));
  } else {
    v.set("Error", d.error);
  }
  v.set("TokenMode", d.mode == "token" ? mustache::data(true) : mustache::data(false));
  v.set("CSSURL", asset("app.css"));
  v.set("AppURL", asset("app.js"));
  v.set("SetupURL", asset("setup.js"));
  v.set("I18nURL", asset("i18n.js"));
  v.set("IconURL", asset("icon.svg"));
  v.set("LoginText", i18n::T(d.lang, msg::kPrijava));
  v.set("LogoutText", i18n::T(d.lang, "Odjava"));
  v.set("SetupText", i18n::T(d.lang, msg::kNapraviNalog));
  return it->second->render(v);
}

}  // namespace kelbo::webui
