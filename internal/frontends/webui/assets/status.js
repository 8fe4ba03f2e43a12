// The state: the engine's and the protections' figures, the lists, the
// web inputs and the rules.
export default function (ui) {
  const { T, N, el, api, num, zero, ago, date, listName, sourceName, sourceState, modeText, box, table, td,
    views, act } = ui;

  views.stanje = {
    title: N("Stanje"), auto: true,
    fetch: () => api("status"),
    draw(s) {
      const e = s.engine || {};
      const facts = (pairs) => el("dl", { class: "facts" }, pairs.map(([k, v]) => [el("dt", { text: k }), el("dd", { text: v })]));
      const rulesTable = (rows) => (rows && rows.length ? table([T("Pravilo"), el("th", { class: "num", text: T("Pogodaka") }),
        el("th", { class: "num", text: T("Praćeno ključeva") }), el("th", { class: "num", text: T("Izbačeno ključeva") })], rows.map((r) => el("tr", null,
        td(r.label || r.name || r.rule || ""), td(num(r.hits || r.count || 0), "num"), td(num(r.tracked || 0), "num"),
        td(num(r.evicted_keys || 0), "num")))) : el("p", { class: "muted", text: T("Nema pravila.") }));
      const onOff = (b) => (b ? T("uključeno") : T("isključeno"));
      return [
        el("div", { class: "row" }, el("button", { type: "button", class: "btn", text: T("Ponovo učitaj konfiguraciju"),
          on: { click: () => act("reload", {}, T("Konfiguracija je ponovo učitana.")) } })),
        el("div", { class: "grid two" },
          box(T("Motor"), facts([[T("Režim"), modeText(e.mode)], [T("Radi"), e.uptime || ""], [T("Blokirano"), num(e.block)], [T("Greylist"), num(e.grey)],
            [T("U firewall-u"), num(e.enforced)], [T("Samo zabeleženo"), num(e.log_only)], [T("Iza proxy-ja"), num(e.proxied)], [T("Allow lista"), num(e.allow)],
            [T("Prijave"), num(e.reports)], [T("Odluke"), num(e.decisions)], [T("Izuzeto"), num(e.exempt)], [T("Provereni botovi"), num(e.verified_bots)]])),
          box(T("Zaštita"), facts([[T("Stranica za proveru"), onOff(e.challenge)], [T("Prošli proveru"), num(e.challenges_passed)],
            [T("Mrežna zaštita"), onOff(e.network)], [T("Mrežne prijave"), num(e.net_reports)], [T("Obnove tabele"), num(e.heals)],
            [T("Sa drugih servera"), num(e.shared)], [T("Firewall"), onOff(e.firewall)]]),
          (e.warnings || []).map((w) => el("div", { class: "alert warn", text: w })))),
        box(T("Spoljne liste"), (e.feeds || []).length ? table([T("Lista"), T("Akcija"), el("th", { class: "num", text: T("Unosa") }), T("Osveženo"), T("Greška")], e.feeds.map((f) => el("tr", null,
          td(f.name), td(listName(f.action)), td(num(f.entries), "num"), td(date(f.updated)), td(f.error || "")))) : el("p", { class: "muted", text: T("Nema spoljnih lista.") })),
        box(T("Web ulazi"), table([T("Ulaz"), T("Stanje"), el("th", { class: "num", text: T("Linija") }), el("th", { class: "num", text: T("Loših") }),
          el("th", { class: "num", text: T("Izgubljeno") }), el("th", { class: "num", text: T("Odbijeno") }), T("Poslednji zahtev")], ((s.web || {}).sources || []).map((w) => el("tr", null,
          td(sourceName(w.name)), td(sourceState(w.state)), td(num(w.lines), "num"), td(num(w.bad_lines), "num"), td(num(w.dropped), "num"), td(num(w.rejected), "num"), td(zero(w.last_seen) ? T("nikad") : ago(w.last_seen)))))),
        el("div", { class: "grid two" }, box(T("HTTP pravila"), rulesTable(s.http_rules)), box(T("Pravila za logove"), rulesTable(s.log_rules))),
      ];
    },
  };

}
