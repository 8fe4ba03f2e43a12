// The WAF: its state and warnings, the requests it caught, the rules hit
// and the exclusions.
export default function (ui) {
  const { T, N, el, api, num, date, dialog, confirmAsk, cancelBtn, table, td, views, load, rerender, act } = ui;

  const waf = { tab: "requests", q: "", mode: "" };
  const crsRule = (id) => (id >= 900000 && id <= 999999) || (id >= 9500000 && id <= 9999999);
  views.waf = {
    title: N("WAF"), auto: true,
    fetch: async () => {
      const [status, evs, rules] = await Promise.all([api("waf_status"), api("waf_events", { subject: waf.q, mode: waf.mode, limit: 100 }), api("waf_rules", { limit: 30 })]);
      return { status: status || {}, events: evs || [], rules: rules || [] };
    },
    draw(d) {
      const s = d.status;
      const mode = !s.enabled ? T("isključen") : s.engine === "block" ? T("blokira") : T("samo beleži");
      const warns = [];
      if (s.blocked) warns.push(s.blocked);
      if (s.note) warns.push(s.note);
      if (s.enabled && s.module === "ne") warns.push(T("ModSecurity modul nije učitan."));
      if (s.enabled && s.engine === "block" && s.server_rule_engine && s.server_rule_engine.toLowerCase() !== "on") {
        warns.push(T("SecRuleEngine web servera je {0}, a WAF treba da blokira.", s.server_rule_engine));
      }
      if (s.apply_error) warns.push(s.apply_error);
      for (const c of s.conflicts || []) warns.push(c);
      if (s.unparsed) warns.push(T("Neprepoznatih linija u logu grešaka: {0}", num(s.unparsed)));
      const counts = s.counts || {};
      const tabs = el("div", { class: "tabs" }, [["requests", N("Zahtevi")], ["rules", N("Pravila")], ["exclusions", N("Izuzeci")]].map(([k, l]) =>
        el("button", { type: "button", class: waf.tab === k ? "on" : "", text: T(l), on: { click: () => { waf.tab = k; rerender("waf"); } } })));
      let body;
      if (waf.tab === "requests") {
        body = d.events.length ? table([T("Vreme"), T("Adresa"), T("Sajt"), T("Zahtev"), T("Pravila")], d.events.map((e) => el("tr", null,
          el("td", null, date(e.time, true), e.unconfirmed ? el("div", { class: "hint", text: e.note || "" }) : null), td(el("span", { class: "mono", text: e.client || "" })), td(e.host || ""),
          td(el("code", { text: [e.method, e.uri].filter(Boolean).join(" ") })),
          td((e.hits || []).slice(0, 6).map((h) => el("div", null, el("span", { class: "mono", text: String(h.id || "") + " " }), h.msg || "",
            crsRule(Number(h.id)) ? el("button", { type: "button", class: "btn small link", text: " " + T("Izuzmi"), on: { click: () => exclusionDialog({ host: e.host, rules: String(h.id) }) } }) : null)))))) :
          el("p", { class: "muted", text: T("Nema WAF događaja.") });
      } else if (waf.tab === "rules") {
        body = d.rules.length ? table([T("Pravilo"), T("Opis"), el("th", { class: "num", text: T("Broj") }), T("Sajtovi")], d.rules.map((r) => el("tr", null,
          td(el("span", { class: "mono", text: String(r.id || "") })), td(r.msg || ""), td(num(r.total), "num"), td((r.top_hosts || []).map((h) => (h.host || h)).join(", "))))) :
          el("p", { class: "muted", text: T("Nema pogođenih pravila.") });
      } else {
        const ex = s.exclusions || [];
        body = [el("button", { type: "button", class: "btn small", text: T("Novi izuzetak"), on: { click: () => exclusionDialog({}) } }),
          ex.length ? table([T("Sajt"), T("Putanja"), T("Vrsta"), T("Razlog"), ""], ex.map((x) => el("tr", null, td(x.host), td(x.path || ""),
            td(x.off ? T("WAF isključen") : x.detect ? T("samo beleži") : T("pravila {0}", (x.rules || []).join(", ")) + (x.target ? " (" + x.target + ")" : "")), td(x.comment || ""),
            td(x.id ? el("button", { type: "button", class: "btn small danger", text: T("Ukloni"), on: { click: async () => {
              if (await confirmAsk(T("Ukloni izuzetak"), T("Ukloniti izuzetak za {0}?", x.host), { danger: true })) act("waf_unexclude", { id: x.id }, T("Izuzetak je uklonjen."));
            } } }) : el("span", { class: "hint", text: T("iz kelbo.conf") }))))) : el("p", { class: "muted", text: T("Nema izuzetaka.") })];
      }
      return [
        el("div", { class: "box" }, el("h2", null, "WAF ", el("span", { class: "pill " + (!s.enabled ? "tone-off" : s.engine === "block" ? "tone-ok" : "tone-detect"), text: mode })),
          el("dl", { class: "facts" }, el("dt", { text: T("Motor") }), el("dd", { text: s.engine || "" }), el("dt", { text: "CRS" }), el("dd", { text: s.crs || "—" }),
            el("dt", { text: T("Nivo") }), el("dd", { text: String(s.paranoia || "") }),
            el("dt", { text: T("Brojke") }), el("dd", { text: Object.entries(counts).map(([k, v]) => k + " " + num(v)).join(", ") || "—" })),
          warns.map((w) => el("div", { class: "alert warn", text: w }))),
        el("div", { class: "box" }, tabs,
          waf.tab === "requests" ? el("div", { class: "row" }, el("input", { type: "search", placeholder: T("Traži"), value: waf.q, data: { key: "wq" },
            on: { change: (e) => { waf.q = e.target.value; load("waf", false); } } }),
          el("select", { data: { key: "wmode" }, on: { change: (e) => { waf.mode = e.target.value; load("waf", false); } } },
            [["", N("Sve")], ["blocked", N("Blokirano")], ["detected", N("Samo zabeleženo")]].map(([v, l]) => el("option", { value: v, text: T(l), selected: waf.mode === v })))) : null,
          body),
      ];
    },
  };
  function exclusionDialog(pre) {
    const host = el("input", { value: pre.host || "", placeholder: "primer.rs" });
    const mode = el("select", null, [["rules", N("Isključi pravila")], ["detect", N("Samo beleži")], ["off", N("Isključi WAF")]].map(([v, l]) => el("option", { value: v, text: T(l) })));
    const path = el("input", { placeholder: "/wp-admin/" });
    const rules = el("input", { value: pre.rules || "", placeholder: "942100 941160" });
    const target = el("input", { placeholder: "ARGS:content" });
    const reason = el("input", { maxLength: 200 });
    const ack = el("input", { type: "checkbox" });
    const warn = el("div", { class: "alert warn", hidden: true });
    dialog(T("Izuzetak WAF-a"), [el("label", null, T("Sajt"), host), el("label", null, T("Vrsta"), mode), el("label", null, T("Putanja"), path),
      el("label", null, T("Pravila"), rules), el("label", null, T("Cilj (neobavezno)"), target), el("label", null, T("Razlog"), reason),
      el("label", { class: "check" }, ack, T("Razumem da ovaj sajt ostaje bez WAF zaštite.")), warn], [cancelBtn(), {
      text: T("Sačuvaj"), cls: "primary", main: true,
      run: async () => {
        const fail = (t) => { warn.hidden = false; warn.textContent = t; return false; };
        const h = host.value.trim();
        if (!h) return fail(T("Upiši sajt."));
        const body = { host: h, mode: mode.value, path: path.value.trim(), reason: reason.value.trim() };
        if (mode.value === "rules") {
          const ids = rules.value.split(/[\s,]+/).filter(Boolean);
          if (!ids.length || ids.some((x) => !/^[1-9][0-9]*$/.test(x))) return fail(T("Pravila moraju biti pozitivni celi brojevi."));
          body.rules = ids.map(Number);
          if (target.value.trim()) body.target = target.value.trim();
        }
        if (mode.value === "off" && !ack.checked) return fail(T("Potvrdi da razumeš posledice."));
        if (mode.value === "off" && h === "*" && !body.path) return fail(T("WAF se ne isključuje za sve sajtove bez putanje."));
        return (await act("waf_exclude", body, T("Izuzetak je sačuvan."))) !== null;
      },
    }]);
  }

}
