// The settings: the mode and every module's card with its switch, items
// and options.
export default function (ui, panel) {
  const { T, N, el, api, badge, toast, confirmAsk, box, tone, stepList, views, state, section, load, rerender } = ui;
  const { versionPanel } = panel;

  const GROUPS = [[N("Firewall i mreža"), ["firewall", "network", "feeds"]], [N("Sajtovi"), ["web", "waf", "captcha", "bots"]],
    [N("Prijave na server"), ["logins"]], [N("Sistem"), ["master", "update", "access"]]];
  const settings = { busy: "", errors: {}, steps: {}, typed: {} };
  const OFF_ASK = { web: 1, waf: 1, logins: 1, network: 1, master: 1 };
  const SERVERS = { apache: "Apache", nginx: "nginx", litespeed: "LiteSpeed" };
  views.podesavanja = {
    title: N("Podešavanja"), get auto() { return !settings.busy && !section("podesavanja").querySelector("details[open]"); },
    fetch: () => api("modules"),
    after() {
      if (!state.focusModule) return;
      const n = document.getElementById("mod-" + state.focusModule);
      state.focusModule = "";
      if (n) n.scrollIntoView({ block: "center" });
    },
    draw(mods) {
      const byId = Object.fromEntries((mods || []).map((m) => [m.id, m]));
      const mode = byId.mode;
      const enforce = mode && mode.on;
      const modeCards = el("div", { class: "mode-cards" },
        el("button", { type: "button", class: enforce ? "on" : "", on: { click: () => setMode(true, enforce) } }, el("strong", { text: T("Blokira") }),
          el("p", { class: "muted", text: T("Automatske odluke idu u firewall.") })),
        el("button", { type: "button", class: !enforce ? "on" : "", on: { click: () => setMode(false, enforce) } }, el("strong", { text: T("Samo beleži") }),
          el("p", { class: "muted", text: T("Sve se prati i beleži, ništa se ne blokira automatski.") })));
      return [box(T("Režim"), modeCards), GROUPS.map(([g, ids]) => box(T(g), ids.filter((id) => byId[id]).map((id) => moduleRow(byId[id]))))];
    },
  };
  async function setMode(on, now) {
    if (on === now) return;
    if (!(await confirmAsk(T("Režim"), on ? T("Prebaciti na blokiranje? Nove automatske odluke idu u firewall; adrese zabeležene dok je samo beležio ostaju samo zabeležene dok ne prekrše pravilo ponovo.") : T("Prebaciti na samo beleženje? Automatske blokade prestaju.")))) return;
    moduleSet("mode", { on });
  }
  function moduleRow(m) {
    const sw = el("input", { type: "checkbox", class: "switch", checked: m.on, disabled: !!settings.busy || (!m.on && (!m.toggle || !!m.blocked)) || (m.on && !m.toggle),
      data: { key: "sw-" + m.id }, "aria-label": m.name,
      on: { change: async (e) => {
        const on = e.target.checked;
        e.target.checked = !on;  // until the change succeeds
        if (m.id === "firewall" && !on) {
          if (!(await confirmAsk(T("Isključi firewall"), T("Iz kernela se uklanja sve, i ručne blokade. Odluke se i dalje beleže."), { danger: true, ack: true, ok: T("Isključi") }))) return;
        } else if (on && m.id === "update") {
          if (!(await confirmAsk(m.name, T("Uključiti automatska ažuriranja? Nova verzija se instalira sama, a kelbo se pri tom ponovo pokreće.")))) return;
        } else if ((!on && OFF_ASK[m.id]) || (on && m.id === "waf")) {
          if (!(await confirmAsk(m.name, on ? T("Uključiti {0}?", m.name) : T("Isključiti {0}?", m.name)))) return;
        }
        moduleSet(m.id, { on });
      } } });
    const opts = m.options || {};
    const fields = optionFields(m, opts);
    return el("div", { class: "module", id: "mod-" + m.id },
      el("div", null, el("strong", { text: m.name }), " ", el("span", { class: "pill " + tone(m.on || m.id === "mode" || m.id === "access" || m.id === "update" ? m.state : "off"), text: badge(m) })),
      m.id === "access" ? el("span") : sw,
      el("p", { class: "desc", text: m.desc || "" }),
      el("p", { class: "status " + tone(m.level), text: m.status || "" }),
      (m.problems || []).map((p) => el("div", { class: "alert warn desc", text: p })),
      m.blocked ? el("div", { class: "desc muted", text: T("Ne može: {0}", m.blocked) }) : null,
      (m.items || []).length ? el("div", { class: "items desc" }, m.items.map((it) => el("label", { class: "check" },
        el("input", { type: "checkbox", class: "switch", checked: it.on, disabled: !!settings.busy, data: { key: "it-" + m.id + "-" + it.id },
          on: { change: (e) => moduleSet(m.id, { items: { [it.id]: e.target.checked } }) } }),
        it.name, it.note ? el("span", { class: "hint", text: " " + it.note }) : null, it.bad ? el("span", { class: "tone-warn", text: " !" }) : null))) : null,
      fields ? el("details", null, el("summary", { text: T("Napredno") }), fields) : null,
      settings.steps[m.id] ? stepList(settings.steps[m.id]) : null,
      settings.errors[m.id] ? el("div", { class: "alert error desc", text: settings.errors[m.id] }) : null);
  }
  function optionFields(m, o) {
    const typed = settings.typed[m.id] || {};
    const field = (name, label, value, attrs) => el("label", null, T(label), el("input", Object.assign({ value: typed[name] !== undefined ? typed[name] : value === undefined || value === null ? "" : String(value),
      data: { key: "opt-" + m.id + "-" + name, opt: name } }, attrs || {})));
    const save = (collect) => el("div", { class: "actions" }, el("button", { type: "button", class: "btn small primary", text: T("Sačuvaj"), disabled: !!settings.busy,
      on: { click: async (e) => {
        const root = e.target.closest("details");
        const values = {};
        for (const i of root.querySelectorAll("[data-opt]")) values[i.dataset.opt] = i.type === "checkbox" ? i.checked : i.value;
        const options = collect(values);
        if (!options) return;
        settings.typed[m.id] = values;
        if (m.id === "waf" && options.engine === "block" && o.engine !== "block" &&
          !(await confirmAsk(T("WAF"), T("WAF će blokirati zahteve koje prepozna. Nastaviti?")))) return;
        moduleSet(m.id, { options });
      } } }));
    switch (m.id) {
      case "web": {
        // The input that feeds requests: the detected one, or another
        // server that runs here. Saving connects it.
        const running = o.running || [];
        const choices = [["auto", T("Automatski: {0}", SERVERS[o.recommended] || o.recommended || "—")]]
          .concat(running.map((v) => [v, SERVERS[v] || v]));
        const now = typed.input !== undefined ? typed.input : running.includes(o.input) ? o.input : "auto";
        return [el("label", null, T("Izvor zahteva"), el("select", { data: { key: "opt-web-input", opt: "input" } },
          choices.map(([v, l]) => el("option", { value: v, text: l, selected: now === v })))),
        running.length ? null : el("p", { class: "hint", text: T("Nijedan web server ne radi.") }),
        save((v) => ({ input: v.input }))];
      }
      case "waf":
        return [el("label", null, T("Motor"), el("select", { data: { key: "opt-waf-engine", opt: "engine" } }, [["detect", N("Samo beleži")], ["block", N("Blokira")]]
          .map(([v, l]) => el("option", { value: v, text: T(l), selected: (typed.engine || o.engine) === v })))),
        field("paranoia", N("Nivo (1 do 4)"), o.paranoia, { type: "number", min: 1, max: 4 }),
        save((v) => ({ engine: v.engine, paranoia: Number(v.paranoia) }))];
      case "captcha":
        return [field("contact", N("Kontakt na stranici za proveru"), o.contact, { maxLength: 200 }),
          field("difficulty", N("Težina (12 do 22)"), o.difficulty === undefined ? 17 : o.difficulty, { type: "number", min: 12, max: 22 }),
          save((v) => ({ contact: v.contact.trim(), difficulty: Number(v.difficulty) }))];
      case "network":
        return [field("syn_rate", N("Novih konekcija po adresi"), o.syn_rate, { placeholder: "150/second" }),
          field("conn_limit", N("Istovremenih konekcija (bar 10)"), o.conn_limit === undefined ? 1000 : o.conn_limit, { type: "number", min: 10 }),
          save((v) => ({ syn_rate: v.syn_rate.trim(), conn_limit: Number(v.conn_limit) }))];
      case "feeds":
        return [field("abuseipdb_key", o.abuseipdb_key_set ? N("AbuseIPDB ključ (sačuvan; upiši novi da ga zameniš)") : N("AbuseIPDB ključ"), "", { type: "password", autocomplete: "off" }),
          save((v) => (v.abuseipdb_key.trim() ? { abuseipdb_key: v.abuseipdb_key.trim() } : null))];
      case "master":
        return [el("label", null, T("Tekst koji ispisuje master-node add"), el("textarea", { data: { key: "opt-master-join", opt: "join" }, value: typed.join || "" })),
          el("label", { class: "check" }, el("input", { type: "checkbox", checked: o.share, data: { key: "opt-master-share", opt: "share" } }), T("Šalji svoje odluke")),
          el("label", { class: "check" }, el("input", { type: "checkbox", checked: o.apply, data: { key: "opt-master-apply", opt: "apply" } }), T("Primenjuj odluke drugih servera")),
          save((v) => Object.assign({ share: v.share, apply: v.apply }, v.join.trim() ? { join: v.join.trim() } : {}))];
      case "access": {
        const ta = el("textarea", { data: { key: "opt-access-allow", opt: "allow" }, value: typed.allow !== undefined ? typed.allow : (o.allow || []).join("\n") });
        return [el("label", null, T("Adrese koje smeju da otvore interfejs, jedna po redu"), ta),
          o.client ? el("button", { type: "button", class: "btn small", text: T("Dodaj moju adresu ({0})", o.client), on: { click: () => { ta.value = (ta.value.trim() ? ta.value.trim() + "\n" : "") + o.client; } } }) : null,
          save((v) => ({ allow: v.allow.split("\n").map((x) => x.trim()).filter(Boolean) }))];
      }
      case "update":
        return [versionPanel((state.overview && state.overview.update) || {})];
      default:
        return null;
    }
  }
  async function moduleSet(id, change) {
    settings.busy = id;
    rerender("podesavanja");
    try {
      const r = await api("module_set", { data: Object.assign({ module: id }, change) });
      settings.steps[id] = (r && r.steps) || [];
      if (r && r.error) { settings.errors[id] = r.error; } else { delete settings.errors[id]; delete settings.typed[id]; toast(T("Sačuvano.")); }
      if (r && r.modules) views.podesavanja.data = r.modules;
    } catch (e) {
      settings.errors[id] = e.message;
    }
    settings.busy = "";
    if (state.view === "podesavanja") load("podesavanja", false);
  }

}
