/*
 * Keeps the constant rows of modules and turns the options of a change into configuration edits. A
 * module is found by its id, and its row then supplies the card builder, the switch edit and the
 * option keys. OptionEdits matches each option to a key of the row, has Read convert the JSON
 * value by the key's kind, and tests the resulting measure against the key's bounds. The first
 * refusal returns an error in place of the list, so a caller never gets part of the edits.
 */
#include "modules/table.h"

#include <cctype>
#include <charconv>

#include "modules/builders.h"
#include "msg/msg.h"

namespace kelbo::modules {
namespace {

namespace json = boost::json;
using confedit::Edit;
using confedit::P;

// The cast matters because std::isspace is undefined for a negative char, which a UTF-8 byte can
// be. The result is a view into the caller's text, not a copy.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// An option's value as its key reads it, and what its bounds are tested
// on: the number itself, or the length of the text.
struct Value {
  confedit::Json json;
  int64_t measure = 0;
};

// A case returns when the value fits its kind; a break falls out of the switch to the shared
// wrong-type error at the end.
Result<Value> Read(const OptionKey& key, const json::value& v) {
  switch (key.kind) {
    case OptionKind::kText: {
      if (!v.is_null() && !v.is_string()) break;
      const std::string t(v.is_null() ? std::string_view() : Trim(v.as_string()));
      return Value{t, static_cast<int64_t>(t.size())};
    }
    case OptionKind::kWhole: {
      int64_t n = 0;
      if (v.is_null()) return Value{n, n};
      if (v.is_int64()) return Value{v.as_int64(), v.as_int64()};
      // Boost.JSON keeps an integer above the int64 range as uint64 and a fraction as double, so
      // neither passes is_int64 and both are refused here.
      if (!v.is_string()) break;  // also a whole number beyond int64
      // A text counts by the whole number it begins with.
      const std::string_view t = Trim(v.as_string());
      // from_chars stops at the first character that is no digit, so "17 bitova" gives 17. Empty
      // text, text without a leading number and a number too big for int64 are refused, whereas a
      // JSON null has already been read as 0.
      const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
      if (ec != std::errc() || end == t.data()) break;
      return Value{n, n};
    }
    case OptionKind::kFlag:
      if (v.is_null()) return Value{false, 0};
      if (!v.is_bool()) break;
      return Value{v.as_bool(), 0};
  }
  // Indexed by the number of the OptionKind, so the order here must follow the enum, and a new
  // kind needs its own entry.
  static constexpr std::string_view kWant[] = {msg::kOcekujemTekst, msg::kOcekujemBroj, msg::kOcekujemDaNe};
  return Error(msg::F(kWant[static_cast<int>(key.kind)], key.name));
}

}  // namespace

const std::vector<Module>& Table() {
  static const std::vector<Module> kTable = {
      {.id = "mode",
       .card = [](const CardSources& in) { return ModeCard(in.cfg, in.env); },
       .switch_edit = [](bool on) { return Edit{P("mode"), on ? "enforce" : "log"}; }},
      {.id = "firewall",
       .card = [](const CardSources& in) { return FirewallCard(in.cfg, in.status.engine); },
       .switch_edit = [](bool on) { return Edit{P("firewall", "enabled"), on}; }},
      {.id = "web",
       .card = [](const CardSources& in) { return WebCard(in.cfg, in.raw, in.env, in.status, in.now); }},
      {.id = "logins", .card = [](const CardSources& in) { return LoginsCard(in.raw, in.status); }},
      {.id = "waf",
       .card = [](const CardSources& in) {
         // The builder gets a pointer to the value held by the status, not a copy, or null when
         // the status has none.
         return WafCard(in.cfg, in.env, in.status.waf ? &*in.status.waf : nullptr);
       }},
      {.id = "captcha",
       .card = [](const CardSources& in) { return CaptchaCard(in.cfg, in.status); },
       .switch_edit = [](bool on) { return Edit{P("challenge", "enabled"), on}; }},
      {.id = "network",
       .card = [](const CardSources& in) { return NetworkCard(in.cfg, in.status.engine); },
       .switch_edit = [](bool on) { return Edit{P("network", "enabled"), on}; }},
      {.id = "feeds", .card = [](const CardSources& in) { return FeedsCard(in.raw, in.status.engine); }},
      {.id = "bots",
       .card = [](const CardSources& in) { return BotsCard(in.cfg, in.status.engine); },
       .switch_edit = [](bool on) { return Edit{P("bot_verify", "enabled"), on}; }},
      {.id = "master",
       .card = [](const CardSources& in) {
         return MasterCard(in.cfg, in.status.master ? &*in.status.master : nullptr);
       }},
      {.id = "update",
       .card = [](const CardSources& in) {
         return UpdateCard(in.cfg, in.status.update ? &*in.status.update : nullptr);
       }},
      {.id = "access", .card = [](const CardSources& in) { return AccessCard(in.cfg); }},
  };
  return kTable;
}

const Module* FindModule(std::string_view id) {
  for (const Module& m : Table()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

Result<std::vector<confedit::Edit>> OptionEdits(const Module& m, const std::map<std::string, json::value>& options) {
  std::vector<confedit::Edit> edits;
  // The map iterates by name, so both the edits and the choice of the first error follow the
  // sorted names, not the order in which the change was written.
  for (const auto& [name, value] : options) {
    const OptionKey* key = nullptr;
    for (const OptionKey& k : m.options) {
      if (k.name == name) key = &k;
    }
    if (key == nullptr) return Error(msg::F(msg::kModulNemaOpciju, m.id, name));
    Result<Value> read = Read(*key, value);
    if (!read) return Fail(read.error());
    // Flags are skipped because their measure is a fixed 0 that says nothing of the value. With
    // bounds 12 to 22, a null whole number is read as 0 and refused here, not as a wrong type.
    if (key->kind != OptionKind::kFlag && (read->measure < key->min || read->measure > key->max)) {
      return Error(std::string(key->outside));
    }
    edits.push_back({key->path, std::move(read->json)});
  }
  return edits;
}

}  // namespace kelbo::modules
