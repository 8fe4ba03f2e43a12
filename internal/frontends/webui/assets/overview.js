// The overview: the health, the module wall, the statistics, the services
// and the version with its update.
export default function (ui) {
  const { T, N, CFG, el, api, num, zero, dur, date, modeText, badge, toast, confirmAsk, box, table, td, tone,
    views, state, section, redraw, openModule } = ui;

  const WALL = ["firewall", "web", "logins", "waf", "captcha", "network", "feeds", "bots", "master"];
  const PERIODS = [{ key: "24h", label: N("24 h"), at: 0, prev: 0 }, { key: "7d", label: N("7 dana"), at: 3, prev: 1 },
    { key: "30d", label: N("30 dana"), at: 4, prev: 2 }];
  const period = () => PERIODS.find((p) => p.key === localStorage.getItem("kelbo.period")) || PERIODS[0];
  function health(o) {
    const alerts = o.alerts || [];
    const errors = alerts.filter((a) => a.level === "error").length;
    if (!o.firewall) return { title: T("Firewall isključen"), tone: "critical" };
    if (errors) return { title: T("Problem ({0})", alerts.length), tone: "error" };
    if (alerts.length) return { title: T("Upozorenja ({0})", alerts.length), tone: "warn" };
    if (o.mode !== "enforce") return { title: T("Sve radi"), tone: "detect" };
    return { title: T("Zaštita aktivna"), tone: "ok" };
  }

  function header(o) {
    state.overview = o;
    const h = health(o);
    const hp = document.getElementById("health-pill");
    hp.className = "pill tone-" + h.tone;
    hp.textContent = h.title;
    const mp = document.getElementById("mode-pill");
    mp.className = "pill " + (o.mode === "enforce" ? "tone-ok" : "tone-detect");
    mp.textContent = modeText(o.mode);
    updateNotice(o.update);
  }
  function updateNotice(u) {
    const n = document.getElementById("side-update");
    if (!u) return;
    if (u.running) { n.hidden = false; n.textContent = T("Ažuriranje u toku…"); } else if (u.available) {
      n.hidden = false;
      n.textContent = T("Nova verzija {0}", u.latest || u.version || "");
    } else n.hidden = true;
  }

  views.pregled = {
    title: N("Pregled"), auto: true,
    fetch: () => api("overview"),
    after() { header(this.data); },
    draw(o) {
      const h = health(o);
      const byId = Object.fromEntries((o.modules || []).map((m) => [m.id, m]));
      const wall = WALL.filter((id) => byId[id]).map((id) => {
        const m = byId[id];
        return el("button", { type: "button", class: "st-" + (m.on ? m.state : "off"), title: m.status, on: { click: () => openModule(id) } },
          el("strong", { text: m.name }), el("span", { text: m.status }));
      });
      const shown = WALL.filter((id) => byId[id]);
      const active = shown.filter((id) => byId[id].on).length;
      const st = o.stats || {};
      const p = period();
      const row = (key) => (st.main || []).find((r) => r.key === key) || { values: [], prev: [] };
      const val = (key) => Number(row(key).values[p.at] || 0);
      const prev = (key) => Number((row(key).prev || [])[p.prev] || 0);
      const delta = (now, before) => {
        const d = now - before;
        return el("span", { class: "delta " + (d > 0 ? "up" : d < 0 ? "down" : ""), text: (d > 0 ? "+" : "") + num(d) + " " + T("prema prethodnom periodu") });
      };
      const fig = (label, now, before, extra) => el("div", { class: "box figure" }, el("span", { class: "muted", text: label }),
        el("span", { class: "num", text: num(now) }), extra || null, delta(now, before));
      const all = ["block", "grey", "log", "manual", "shared", "waf_blocked", "waf_detected"];
      const sum = (f) => all.reduce((s, k) => s + f(k), 0);
      const figures = el("div", { class: "grid four" },
        // Manual blocks are their own row of the figures' table: the tile
        // sums both and says so.
        fig(T("Blokirane adrese"), val("block") + val("manual"), prev("block") + prev("manual"),
          el("span", { class: "muted", text: T("automatski {0}, ručno {1}", num(val("block")), num(val("manual"))) })),
        fig(T("WAF događaji"), val("waf_blocked") + val("waf_detected"), prev("waf_blocked") + prev("waf_detected"),
          el("span", { class: "muted", text: T("blokirano {0}, samo zabeleženo {1}", num(val("waf_blocked")), num(val("waf_detected"))) })),
        fig(T("Greylist"), val("grey"), prev("grey"), el("span", { class: "muted", text: T("prošli proveru: {0}", num(val("passed"))) })),
        fig(T("Sva otkrivanja"), sum(val), sum(prev)));
      const series = p.key === "24h" ? (st.hourly || []) : (st.daily || []).slice(p.key === "7d" ? -7 : -30);
      const totals = series.map((d) => (d.values || []).reduce((s, x) => s + Number(x || 0), 0));
      const max = Math.max(1, ...totals);
      const bars = series.map((d, i) => {
        const b = el("div", { class: "bar", title: d.day + ": " + num(totals[i]) });
        b.style.height = Math.max(1, Math.round((totals[i] / max) * 100)) + "%";
        return b;
      });
      const periodSeg = el("div", { class: "seg" }, PERIODS.map((x) => el("button", {
        type: "button", class: x.key === p.key ? "on" : "", text: T(x.label),
        on: { click: () => { localStorage.setItem("kelbo.period", x.key); redraw(section("pregled"), () => views.pregled.draw(views.pregled.data)); } },
      })));
      const alerts = (o.alerts || []).map((a) => el("div", { class: "alert " + (a.level === "error" ? "error" : "warn") },
        el("strong", { text: a.name + ": " }), a.text, a.detail ? el("div", { class: "hint", text: a.detail }) : null,
        a.module && a.module !== "service" ? el("button", { type: "button", class: "btn small link", text: T("Otvori modul"), on: { click: () => openModule(a.module) } }) : null));
      const u = o.update || {};
      const ruleRows = (rows) => (rows || []).map((r) => el("tr", null, td(r.label || r.key), td(num(r.values[p.at]), "num")));
      return [
        el("div", { class: "box health" }, el("div", null, el("h2", { class: "tone-" + h.tone, text: h.title }), el("p", { class: "muted", text: o.summary || "" })),
          el("dl", { class: "facts" }, el("dt", { text: T("Režim") }), el("dd", { text: modeText(o.mode) }),
            el("dt", { text: T("Aktivni moduli") }), el("dd", { text: active + " / " + shown.length }),
            el("dt", { text: T("Radi") }), el("dd", { text: o.uptime || "" }),
            el("dt", { text: T("Verzija") }), el("dd", { text: o.version || "" }))),
        el("div", { class: "wall" }, wall),
        alerts.length ? el("div", null, alerts) : null,
        u.available ? el("div", { class: "alert info" }, T("Nova verzija {0}", u.latest || u.version || ""), " ",
          el("button", { type: "button", class: "btn small", text: T("Ažuriraj"), on: { click: installUpdate } })) : null,
        el("div", { class: "row spread" }, el("h2", { text: T("Statistika") }), periodSeg),
        figures,
        box(p.key === "24h" ? T("Odluke po satu") : T("Odluke po danu"), el("div", { class: "chart" }, bars)),
        el("div", { class: "grid cards" }, (o.modules || []).map((m) => el("div", { class: "box" },
          el("h3", null, m.name, el("span", { class: "pill " + tone(m.level), text: badge(m) })),
          el("p", { class: tone(m.level), text: m.status }),
          m.metric ? el("p", { class: "muted", text: num(m.metric.value) + " " + m.metric.label }) : null))),
        el("div", { class: "grid two" },
          box(T("Servisi"), table([T("Servis"), T("Stanje"), T("Napomena")], (o.services || []).map((s) => el("tr", null,
            td(s.unit || s.name), td(el("span", { class: s.state === "active" ? "tone-ok" : "tone-error", text: s.state + (s.sub ? " (" + s.sub + ")" : "") })), td(s.note || ""))))),
          versionPanel(u)),
        el("div", { class: "grid two" },
          box(T("Najčešća pravila"), table([T("Pravilo"), el("th", { class: "num", text: T(p.label) })], ruleRows(st.rules))),
          box(T("Otkrivanja po vrsti"), table([T("Izvor"), el("th", { class: "num", text: T(p.label) })], ruleRows(st.by_source)))),
        box(T("Sve brojke"), table([T("Brojka")].concat((st.periods || []).map((x) => el("th", { class: "num", text: x }))),
          (st.main || []).map((r) => el("tr", null, td(el("span", { title: r.hint || "", text: r.label })), (r.values || []).map((x) => td(num(x), "num")))))),
        st.since ? el("p", { class: "hint", text: T("Statistika se vodi od {0}.", st.since) }) : null,
      ];
    },
  };
  function versionPanel(u) {
    return box(T("Verzija"), el("dl", { class: "facts" },
      el("dt", { text: T("Instalirana") }), el("dd", { text: u.current || CFG.version }),
      el("dt", { text: T("Poslednja provera") }), el("dd", { text: zero(u.checked) ? T("nikad") : date(u.checked) }),
      u.error ? el("dt", { text: T("Greška") }) : null, u.error ? el("dd", { class: "tone-error", text: u.error }) : null),
    el("div", { class: "row" },
      el("button", { type: "button", class: "btn small", text: T("Proveri sada"), on: { click: async (e) => {
        e.target.disabled = true;
        try { const r = await api("update_check"); updateNotice(r); toast(r && r.available ? T("Nova verzija {0}", r.latest || r.version || "") : T("Nema nove verzije.")); } catch (err) { toast(err.message, "error"); }
        e.target.disabled = false;
      } } }),
      u.available ? el("button", { type: "button", class: "btn small primary", text: T("Ažuriraj"), on: { click: installUpdate } }) : null));
  }

  // Update watch: after the install starts, the daemon restarts; failed
  // requests mean it is on its way back.
  async function installUpdate() {
    if (!(await confirmAsk(T("Ažuriranje"), T("kelbo će se ažurirati i ponovo pokrenuti. Nastaviti?")))) return;
    try { await api("update_install"); } catch (e) { toast(e.message, "error"); return; }
    state.watching = true;
    const started = Date.now();
    let seenRunning = false;
    const side = document.getElementById("side-update");
    side.hidden = false;
    const tick = setInterval(() => { side.textContent = T("Ažuriranje u toku…") + " " + dur((Date.now() - started) / 1000); }, 1000);
    const stop = (text, kind) => { clearInterval(tick); state.watching = false; if (text) toast(text, kind); };
    const poll = async () => {
      if (Date.now() - started > 30 * 60 * 1000) { stop(T("Ažuriranje traje predugo. Na serveru: journalctl -u kelbo-update"), "error"); return; }
      try {
        const u = await api("update_status");
        if (u.current && u.current !== CFG.version) {
          stop(T("Nova verzija {0} radi.", u.current));
          setTimeout(() => location.reload(), 1200);
          return;
        }
        if (u.running) seenRunning = true;
        if (!u.running && u.error) { stop(u.error, "error"); return; }
        if (!seenRunning && Date.now() - started > 60000) { stop(T("Ažuriranje nije počelo. Na serveru: journalctl -u kelbo-update"), "error"); return; }
      } catch (e) {
        seenRunning = true;  // the daemon restarting
      }
      setTimeout(poll, 2000);
    };
    setTimeout(poll, 1500);
  }

  return { header, versionPanel };
}
