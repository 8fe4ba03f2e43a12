// The allow list: what a command added, what the configuration holds and
// this server's own addresses.
export default function (ui) {
  const { T, N, el, api, subj, left, date, confirmAsk, box, table, td, views, act } = ui;

  views.allow = {
    title: N("Allow lista"), auto: false,
    fetch: () => api("allowlist"),
    draw(d) {
      const runtime = d.runtime || [], config = d.config || [], local = d.local || [];
      const s = el("input", { class: "mono", id: "allow-subject", placeholder: "203.0.113.7" });
      const dsel = el("select", null, [["1d", N("1 dan")], ["7d", N("7 dana")], ["30d", N("30 dana")], ["0", N("trajno")]].map(([v, l]) => el("option", { value: v, text: T(l), selected: v === "0" })));
      const reason = el("input", { maxLength: 200, placeholder: T("Razlog") });
      const add = async () => {
        const text = s.value.trim();
        if (!text) return;
        const have = runtime.find((r) => subj(r.prefix) === subj(text));
        if (have && !(await confirmAsk(T("Allow lista"), T("{0} je već na listi. Novi unos zamenjuje stari.", text)))) return;
        act("allow", { subject: text, duration: dsel.value, reason: reason.value.trim() }, T("Dozvoljeno: {0}", text));
      };
      return [
        el("div", { class: "box" }, el("h3", { text: T("Dodaj") }), el("div", { class: "row" }, s, dsel, reason,
          el("button", { type: "button", class: "btn primary", text: T("Dozvoli"), on: { click: add } }))),
        box(T("Dodato komandom"), runtime.length ? table([T("Adresa"), T("Razlog"), T("Dodato"), T("Ističe"), ""], runtime.map((r) => el("tr", null,
          td(el("span", { class: "mono", text: subj(r.prefix) })), td(r.comment || ""), td(date(r.created)), td(left(r.expires)),
          td(el("button", { type: "button", class: "btn small danger", text: T("Ukloni"), on: { click: () => act("unallow", { subject: r.prefix }, T("Uklonjeno: {0}", subj(r.prefix))) } }))))) :
          el("p", { class: "muted", text: T("Nema unosa.") })),
        box(T("Iz konfiguracije (trajno, menja se samo u fajlu)"), config.length ? el("ul", null, config.map((c) => el("li", { class: "mono", text: typeof c === "string" ? c : (c.prefix || JSON.stringify(c)) }))) : el("p", { class: "muted", text: T("Nema unosa.") })),
        box(T("Adrese ovog servera (trajno, automatski)"), el("ul", null, local.map((c) => el("li", { class: "mono", text: c })))),
      ];
    },
  };

}
