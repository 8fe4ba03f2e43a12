// The events: the decisions of the events file, searched and filtered,
// each opened to its request.
export default function (ui, panel) {
  const { T, N, el, api, num, subj, date, actor, actionName, ruleName, table, td, views, load, rerender } = ui;
  const { runCheck } = panel;

  const events = { q: "", mode: "", limit: 300, live: true, open: {} };
  let eventsTimer = null;
  views.dogadjaji = {
    title: N("Događaji"), get auto() { return events.live; },
    fetch: () => api("events", { subject: events.q, mode: events.mode, limit: events.limit }).then((x) => x || []),
    draw(list) {
      const modes = [["", N("Sve")], ["block", N("Blokirano")], ["grey", N("Greylist")], ["log", N("Samo zabeleženo")], ["allow", N("Dozvoljeno")]];
      const search = el("input", { type: "search", placeholder: T("Traži adresu, pravilo, razlog"), value: events.q, data: { key: "eq" },
        on: { input: (e) => { events.q = e.target.value; clearTimeout(eventsTimer); eventsTimer = setTimeout(() => load("dogadjaji", false), 300); } } });
      const live = el("input", { type: "checkbox", class: "switch", checked: events.live, data: { key: "live" }, on: { change: (e) => { events.live = e.target.checked; } } });
      const rows = [];
      list.forEach((e, i) => {
        const key = (e.time || "") + "|" + (e.subject || "") + "|" + i;
        const open = !!events.open[key];
        rows.push(el("tr", { class: open ? "open" : "", on: { click: () => { events.open[key] = !open; rerender("dogadjaji"); } } },
          td(date(e.time, true)), td(actionName(e.action)), td(el("span", { class: "mono", text: subj(e.subject || e.ip) })), td(ruleName(e.rule)), td(num(e.count), "num")));
        if (open) {
          const req = [e.method, e.vhost || e.host, e.uri].filter(Boolean).join(" ");
          rows.push(el("tr", { class: "event-detail" }, el("td", { colSpan: 5 },
            el("dl", { class: "facts" },
              req ? [el("dt", { text: T("Zahtev") }), el("dd", null, el("code", { text: req }))] : null,
              e.ua ? [el("dt", { text: "User-Agent" }), el("dd", null, el("code", { class: "ua", text: e.ua }))] : null,
              e.line ? [el("dt", { text: T("Linija loga") }), el("dd", null, el("pre", { text: e.line }))] : null,
              e.reason ? [el("dt", { text: T("Razlog") }), el("dd", { text: e.reason })] : null,
              [el("dt", { text: T("Izvor") }), el("dd", { text: [e.source, actor(e.by)].filter(Boolean).join(" · ") })]),
            el("button", { type: "button", class: "btn small", text: T("Proveri adresu"), on: { click: (ev) => { ev.stopPropagation(); runCheck(e.ip || subj(e.subject)); } } }))));
        }
      });
      return el("div", { class: "box" },
        el("div", { class: "row spread" }, el("div", { class: "seg" }, modes.map(([k, l]) => el("button", {
          type: "button", class: events.mode === k ? "on" : "", text: T(l), on: { click: () => { events.mode = k; load("dogadjaji", false); } },
        }))), search, el("label", { class: "inline" }, live, T("Osvežavaj na 10 s"))),
        list.length ? table([T("Vreme"), T("Akcija"), T("Adresa"), T("Pravilo"), el("th", { class: "num", text: T("Broj") })], rows, "events") : el("p", { class: "muted", text: T("Nema događaja.") }),
        list.length >= events.limit && events.limit < 1000 ? el("button", { type: "button", class: "btn", text: T("Prikaži starije"),
          on: { click: () => { events.limit = Math.min(1000, events.limit + 300); load("dogadjaji", false); } } }) : null);
    },
  };

}
