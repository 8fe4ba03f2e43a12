"use strict";
// The panel page: seven views chosen by the URL fragment, each drawn from
// the JSON API and redrawn every 10 seconds. Every text from the server is
// put in as text (textContent through el), never as markup: some of it
// (User-Agent, paths, log lines) is written by attackers.
(function () {
  const T = window.kelboT;
  const N = window.kelboN;
  const meta = (name) => {
    const m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute("content") || "" : "";
  };
  const CFG = {
    csrf: meta("csrf"), version: meta("version"), user: meta("user"), host: meta("hostname"),
    api: meta("kelbo-api"), home: meta("kelbo-home"), setup: meta("kelbo-setup"), whm: meta("kelbo-whm") === "1",
  };
  const LANG = window.kelboLang();
  const LOCALE = LANG === "en" ? "en-US" : "sr-Latn-RS";

  // ---- the one element builder ----
  // props: class, text, on (event name to function), data (dataset), and
  // DOM properties or plain attributes. Inline handlers and style
  // attributes are refused: the page's policy forbids them.
  function el(tag, props, ...kids) {
    const n = document.createElement(tag);
    if (props) {
      for (const [k, v] of Object.entries(props)) {
        if (v === undefined || v === null || v === false) continue;
        if (k === "class") n.className = v;
        else if (k === "text") n.textContent = String(v);
        else if (k === "on") for (const [ev, f] of Object.entries(v)) n.addEventListener(ev, f);
        else if (k === "data") for (const [dk, dv] of Object.entries(v)) n.dataset[dk] = String(dv);
        else if (k.startsWith("on") || k === "style") throw new Error("el: " + k);
        else if (k in n && typeof n[k] !== "function" && k !== "list") n[k] = v;
        else n.setAttribute(k, v === true ? "" : String(v));
      }
    }
    append(n, kids);
    return n;
  }
  function append(n, kids) {
    for (const c of kids) {
      if (c === null || c === undefined || c === false) continue;
      if (Array.isArray(c)) append(n, c);
      else if (c instanceof Node) n.appendChild(c);
      else n.appendChild(document.createTextNode(String(c)));
    }
  }
  function clear(n) { while (n.firstChild) n.removeChild(n.firstChild); return n; }

  // ---- the API ----
  async function api(cmd, body) {
    let res;
    try {
      res = await fetch(CFG.api + encodeURIComponent(cmd), {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": CFG.csrf },
        body: JSON.stringify(body || {}),
        credentials: "same-origin",
      });
    } catch (e) {
      throw new Error(T("kelbo ne odgovara. Proveri da li radi: systemctl status kelbo"));
    }
    if (res.status === 401) {
      if (CFG.whm) location.reload(); else location.href = "/login";
      throw new Error(T("Sesija je istekla."));
    }
    let j;
    try { j = await res.json(); } catch (e) { throw new Error(T("Server je vratio neispravan odgovor ({0}).", res.status)); }
    if (!j || j.ok !== true) throw new Error((j && j.error) || T("Greška {0}", res.status));
    return j.data;
  }

  // ---- display conventions ----
  const nf = new Intl.NumberFormat(LOCALE);
  const num = (v) => nf.format(Number(v) || 0);
  // A single address without its prefix: /32 of IPv4, /128 of IPv6. An
  // IPv6 /32 is a network of its own and keeps it.
  const subj = (s) => { const t = String(s || ""); return t.replace(t.includes(":") ? /\/128$/ : /\/32$/, ""); };
  const zero = (t) => !t || String(t).startsWith("0001-");
  function dur(sec) {
    sec = Math.max(0, Math.round(sec));
    if (sec < 60) return T("{0} s", sec);
    const min = Math.round(sec / 60);
    if (min < 60) return T("{0} min", min);
    const h = Math.floor(min / 60), m = min % 60;
    if (h < 48) return m ? T("{0} h {1} min", h, m) : T("{0} h", h);
    return T("{0} d", Math.round(sec / 86400));
  }
  const secsSince = (t) => (Date.now() - Date.parse(t)) / 1000;
  const ago = (t) => (zero(t) ? "" : T("pre {0}", dur(secsSince(t))));
  const left = (t) => (zero(t) ? T("trajno") : T("za {0}", dur(-secsSince(t))));
  const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
  const two = (n) => String(n).padStart(2, "0");
  function date(t, seconds) {
    if (zero(t)) return "";
    const d = new Date(t);
    if (isNaN(d)) return String(t);
    const day = LANG === "en" ? d.getDate() + " " + MONTHS[d.getMonth()] : two(d.getDate()) + "." + two(d.getMonth() + 1) + ".";
    return day + " " + two(d.getHours()) + ":" + two(d.getMinutes()) + (seconds ? ":" + two(d.getSeconds()) : "");
  }
  function actor(by) {
    by = String(by || "");
    if (by === "auto") return T("automatski");
    if (by === "cli") return T("iz konzole");
    if (by.startsWith("whm/")) return by.slice(4) + " (WHM)";
    if (by.startsWith("web/")) return by.slice(4);
    return by;
  }
  const LIST_NAMES = { block: N("blokirano"), grey: N("greylist"), log: N("samo zabeleženo"), allow: N("dozvoljeno") };
  const listName = (l) => (LIST_NAMES[l] ? T(LIST_NAMES[l]) : l);
  // An event's action: a list's name, "log:" and a list's name, or a code;
  // files from before the codes hold Serbian words for them.
  const ACTIONS = { exempt: N("izuzeto"), "izuzeto": N("izuzeto"), passed: N("prošao proveru"), "prošao proveru": N("prošao proveru"),
    healed: N("vraćeno"), "vraćeno": N("vraćeno") };
  function actionName(a) {
    a = String(a || "");
    if (ACTIONS[a]) return T(ACTIONS[a]);
    if (a.startsWith("log:")) return T("samo zabeleženo: {0}", listName(a.slice(4)));
    return listName(a);
  }

  // ---- notices and dialogs ----
  function toast(text, kind) {
    const n = el("div", { class: "toast " + (kind || ""), role: kind === "error" ? "alert" : "status", text });
    document.getElementById("toasts").appendChild(n);
    setTimeout(() => n.remove(), kind === "error" ? 8000 : 4000);
  }
  const dlg = document.getElementById("dialog");
  let dlgOpener = null;
  // Opens the dialog with a title, a body and buttons; the first primary
  // button is the main one, pressed by Enter in a one-line field.
  function dialog(title, body, buttons, opts) {
    opts = opts || {};
    dlgOpener = document.activeElement;
    clear(dlg);
    let ack = null;
    if (opts.ack) ack = el("input", { type: "checkbox", class: "ack" });
    const btns = buttons.map((b) => el("button", {
      type: "button", class: "btn " + (b.cls || ""), text: b.text,
      on: { click: async () => { if (b.run && (await b.run()) === false) return; closeDialog(); } },
    }));
    const main = btns[buttons.findIndex((b) => b.main)] || null;
    if (ack && main) { main.disabled = true; ack.addEventListener("change", () => { main.disabled = !ack.checked; }); }
    dlg.appendChild(el("h2", { text: title }));
    append(dlg, [body]);
    if (ack) dlg.appendChild(el("label", { class: "check" }, ack, T("Potvrdi da razumeš posledice.")));
    dlg.appendChild(el("div", { class: "actions" }, btns));
    dlgMain = main;
    dlg.showModal();
    const first = dlg.querySelector("input:not([type=checkbox]), select, textarea");
    if (first) first.focus();
  }
  let dlgMain = null;
  dlg.addEventListener("keydown", (e) => {
    if (e.key !== "Enter" || e.repeat || !dlgMain || dlgMain.disabled) return;
    const t = e.target;
    if (t.tagName === "INPUT" && t.type !== "checkbox" && t.type !== "radio") { e.preventDefault(); dlgMain.click(); }
  });
  function closeDialog() {
    if (dlg.open) dlg.close();
  }
  // A dialog's "close" event comes a task after close(): when another
  // dialog opened in between, the event is the earlier one's and is left
  // alone (it would answer the new question unasked).
  dlg.addEventListener("close", () => {
    if (dlg.open) return;
    if (dlgOpener && document.contains(dlgOpener)) dlgOpener.focus();
    dlgOpener = null;
  });
  const cancelBtn = () => ({ text: T("Otkaži") });
  function confirmAsk(title, text, opts) {
    return new Promise((resolve) => {
      let yes = false;
      dialog(title, el("p", { text }), [cancelBtn(), {
        text: (opts && opts.ok) || T("Potvrdi"), cls: opts && opts.danger ? "danger" : "primary", main: true,
        run: () => { yes = true; },
      }], opts);
      const done = () => {
        if (dlg.open) return;
        dlg.removeEventListener("close", done);
        resolve(yes);
      };
      dlg.addEventListener("close", done);
    });
  }

  // ---- small pieces of views ----
  const placeholders = (n) => Array.from({ length: n || 3 }, () => el("div", { class: "placeholder" }));
  function errorBox(err, retry) {
    return el("div", { class: "alert error", role: "alert" }, el("p", { text: err.message || String(err) }),
      el("button", { type: "button", class: "btn small", text: T("Pokušaj ponovo"), on: { click: retry } }));
  }
  function box(title, ...kids) { return el("div", { class: "box" }, title ? el("h3", { text: title }) : null, kids); }
  function table(head, rows, cls) {
    return el("div", { class: "table-wrap" }, el("table", { class: cls || "" },
      el("thead", null, el("tr", null, head.map((h) => (h instanceof Node ? h : el("th", { text: h }))))),
      el("tbody", null, rows)));
  }
  const td = (text, cls) => (text instanceof Node ? el("td", { class: cls || "" }, text) : el("td", { class: cls || "", text: text === undefined ? "" : text }));
  const tone = (level) => "tone-" + (level || "off");
  const stepList = (steps) => el("ul", { class: "steps" }, (steps || []).map((s) =>
    el("li", { class: !s.ok ? "fail" : s.warn ? "warn" : "", text: (s.name ? s.name + ": " : "") + (s.msg || "") })));

  // ---- views ----
  const views = {};
  const state = { view: "", timer: null, ticks: 0, watching: false, overview: null, focusModule: "" };
  const section = (id) => document.getElementById("view-" + id);

  // A redraw keeps the field being typed in and its caret, and a focused
  // button when it is the same control of the same row.
  function redraw(root, build) {
    const a = document.activeElement;
    let key = null, sel = null;
    if (a && root.contains(a) && a.dataset && a.dataset.key) {
      key = a.dataset.key;
      if ("selectionStart" in a) { try { sel = [a.selectionStart, a.selectionEnd]; } catch (e) { sel = null; } }
    }
    clear(root);
    append(root, [build()]);
    if (key) {
      const b = root.querySelector('[data-key="' + CSS.escape(key) + '"]');
      if (b) { b.focus(); if (sel && "setSelectionRange" in b) { try { b.setSelectionRange(sel[0], sel[1]); } catch (e) { /* not a text field */ } } }
    }
  }

  async function load(id, first) {
    const v = views[id];
    const root = section(id);
    if (first || !v.data) clear(root).appendChild(el("div", null, placeholders(4)));
    // A view's `same` is what decides "unchanged"; the whole answer by default.
    const sig = (d) => (v.same ? v.same(d) : JSON.stringify(d));
    const before = v.error || !v.data ? null : sig(v.data);
    try {
      v.data = await v.fetch();
      v.error = null;
    } catch (e) {
      v.error = e;
    }
    if (state.view !== id) return;
    // A view whose data did not change keeps what it drew (the blocks
    // table refreshes its time-left cells on its own); its `patch` brings
    // the parts outside that test up to date in place.
    if (!first && v.keep && !v.error && before === sig(v.data) && root.firstChild && !root.querySelector(".placeholder")) {
      if (v.patch) v.patch(root, v.data);
      return;
    }
    if (v.error) { redraw(root, () => errorBox(v.error, () => load(id, true))); return; }
    redraw(root, () => v.draw(v.data));
    if (v.after) v.after();
  }

  // 1. Overview.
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
  const modeText = (m) => (m === "enforce" ? T("Blokira") : T("Samo beleži"));
  // A module's badge: on or off, but for the modules where that would say
  // something else than their card (the mode, the panel's access, updates).
  function badge(m) {
    if (m.id === "mode") return modeText(m.on ? "enforce" : "log");
    if (m.id === "access") return ((m.options || {}).allow || []).length ? T("ograničen") : T("sa svih adresa");
    if (m.id === "update") return m.on ? T("automatski") : T("ručno");
    return m.on ? T("uključeno") : T("isključeno");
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
  function openModule(id) { state.focusModule = id; location.hash = "#podesavanja"; }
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

  // 2. Blocks.
  const KINDS = [{ key: "", label: N("Sve") }, { key: "block", label: N("Blokirano") }, { key: "grey", label: N("Greylist") },
    { key: "log", label: N("Samo zabeleženo") }, { key: "proxy", label: N("Iza proxy-ja") }];
  const kindOf = (e) => (e.proxied ? "proxy" : !e.enforced ? "log" : e.list);
  const blocks = { kind: "", q: "", shown: 200, sig: "", verdict: null };
  views.blokade = {
    title: N("Blokade"), auto: true, keep: true,
    fetch: async () => { const [list, status] = await Promise.all([api("list"), api("status")]); return { list: list || [], status }; },
    // The table is redrawn only when the list changed: the status moves on
    // every refresh and only feeds the side panel of the web inputs.
    same: (d) => JSON.stringify(d.list),
    patch(root, d) {
      const old = root.querySelector("#block-inputs");
      if (old) old.replaceWith(blockInputs(d.status));
    },
    after() { navCount(this.data.list); },
    draw(d) {
      const counts = {};
      for (const e of d.list) { counts[kindOf(e)] = (counts[kindOf(e)] || 0) + 1; }
      const q = blocks.q.toLowerCase();
      const rows = d.list.filter((e) => (!blocks.kind || kindOf(e) === blocks.kind) &&
        (!q || [e.subject, e.rule, e.reason, e.source].some((x) => String(x || "").toLowerCase().includes(q))));
      const filter = el("div", { class: "seg" }, KINDS.map((k) => el("button", {
        type: "button", class: blocks.kind === k.key ? "on" : "", data: { key: "kind-" + k.key },
        text: T(k.label) + " " + num(k.key ? counts[k.key] || 0 : d.list.length),
        on: { click: () => { blocks.kind = k.key; blocks.shown = 200; rerender("blokade"); } },
      })));
      const search = el("input", { type: "search", placeholder: T("Traži adresu, pravilo, razlog, izvor"), value: blocks.q, data: { key: "q" },
        on: { input: (e) => { blocks.q = e.target.value; blocks.shown = 200; rerender("blokade"); } } });
      const body = rows.slice(0, blocks.shown).map((e) => el("tr", null,
        td(el("button", { type: "button", class: "btn link mono", text: subj(e.subject), on: { click: () => runCheck(subj(e.subject)) } })),
        td(listName(kindOf(e) === "log" ? "log" : e.list)),
        td(ruleText(e)),
        el("td", { class: "left", data: { expires: e.expires }, text: left(e.expires) }),
        td(e.reason || ""),
        td(el("button", { type: "button", class: "btn small danger", data: { key: "unblock-" + e.subject },
          text: kindOf(e) === "log" ? T("Ukloni") : T("Odblokiraj"), on: { click: () => act("unblock", { subject: e.subject }, T("Uklonjeno: {0}", subj(e.subject))) } }))));
      const more = rows.length > blocks.shown ? el("button", { type: "button", class: "btn", text: T("Prikaži još {0}", num(Math.min(500, rows.length - blocks.shown))),
        on: { click: () => { blocks.shown += 500; rerender("blokade"); } } }) : null;
      return [
        checkBox(),
        el("div", { class: "grid two" },
          el("div", { class: "box" }, el("div", { class: "row spread" }, filter, search,
            el("button", { type: "button", class: "btn primary", id: "block-open", text: T("Blokiraj ručno"), on: { click: () => blockDialog("") } })),
          rows.length ? table([T("Adresa"), T("Lista"), T("Pravilo"), T("Ističe"), T("Razlog"), ""], body) : el("p", { class: "muted", text: T("Nema unosa.") }), more),
          blockInputs(d.status)),
      ];
    },
  };
  function blockInputs(status) {
    const web = (status && status.web) || {};
    const inputs = (web.sources || []).map((s) => {
      const live = !zero(s.last_seen) && secsSince(s.last_seen) < 300;
      return el("div", { class: "module" }, el("strong", { text: sourceName(s.name) }), el("span", { class: "pill " + (live ? "tone-ok" : "tone-off"), text: live ? T("radi") : T("bez zahteva") }),
        el("span", { class: "status muted", text: T("linija {0}, poslednji zahtev {1}, izgubljeno {2}, odbijeno {3}", num(s.lines), zero(s.last_seen) ? T("nikad") : ago(s.last_seen), num(s.dropped), num(s.rejected)) }));
    });
    const b = box(T("Web ulazi"), inputs, (web.warnings || []).map((w) => el("div", { class: "alert warn", text: w })));
    b.id = "block-inputs";
    return b;
  }
  // The web inputs' names and states as the status gives them (member
  // names the daemon never translates), in the page's language.
  const SOURCES = { fajlovi: N("fajlovi") };
  const sourceName = (n) => (SOURCES[n] ? T(SOURCES[n]) : n || "");
  function sourceState(st) {
    if (st === "isključen") return T("isključen");
    const m = /^fajlova: (\d+)(?:, pauzirano: (.*))?$/.exec(st || "");
    if (m) return m[2] !== undefined ? T("fajlova: {0}, pauzirano: {1}", num(Number(m[1])), m[2]) : T("fajlova: {0}", num(Number(m[1])));
    return st || "";
  }
  // The engine's name of a manual decision, as the overview shows it.
  const ruleName = (r) => (r === "ručno" ? T("ručno") : r || "");
  function ruleText(e) {
    let r = ruleName(e.rule);
    if (e.source === "shared") r += " " + T("(sa drugog servera)");
    if (Number(e.offense) > 1) r += " ×" + e.offense;
    return r;
  }
  function navCount(list) {
    // What the kernel holds, as the Blocks view's tabs count it: never an
    // entry that is only recorded or behind a proxy.
    const n = (list || []).filter((e) => kindOf(e) === "block" || kindOf(e) === "grey").length;
    document.getElementById("nav-count").textContent = n ? num(n) : "";
  }
  function rerender(id) { if (state.view === id && views[id].data) redraw(section(id), () => views[id].draw(views[id].data)); }
  async function act(cmd, body, ok) {
    try {
      const r = await api(cmd, body);
      toast(typeof ok === "function" ? ok(r) : ok);
      load(state.view, false);
      return r;
    } catch (e) { toast(e.message, "error"); return null; }
  }
  setInterval(() => {
    for (const c of document.querySelectorAll("td.left[data-expires]")) c.textContent = left(c.dataset.expires);
  }, 60000);

  // Address check.
  function checkBox() {
    const input = el("input", { placeholder: T("Adresa ili mreža"), class: "mono", data: { key: "check" }, value: blocks.checkText || "",
      on: { input: (e) => { blocks.checkText = e.target.value; }, keydown: (e) => { if (e.key === "Enter" && !e.repeat) runCheck(e.target.value); } } });
    return el("div", { class: "box" }, el("div", { class: "row" }, input,
      el("button", { type: "button", class: "btn", text: T("Proveri"), on: { click: () => runCheck(input.value) } })),
    blocks.verdict ? verdict(blocks.verdict) : null);
  }
  async function runCheck(text) {
    text = String(text || "").trim();
    if (!text) return;
    blocks.checkText = text;
    if (state.view !== "blokade") location.hash = "#blokade";
    if (text.includes("/")) { blocks.verdict = { net: text }; rerender("blokade"); return; }
    try { blocks.verdict = await api("check", { subject: text }); } catch (e) { blocks.verdict = { error: e.message }; }
    rerender("blokade");
  }
  function verdict(c) {
    const btn = (text, f, cls) => el("button", { type: "button", class: "btn small " + (cls || ""), text, on: { click: f } });
    const allow7 = (reason) => btn(T("Dozvoli 7 dana"), () => act("allow", { subject: c.subject || c.addr, duration: "7d", reason: reason || T("iz pregleda") }, T("Dozvoljeno: {0}", c.subject || c.addr)));
    if (c.error) return el("div", { class: "alert error", text: c.error });
    if (c.net) {
      return el("div", { class: "alert info" }, el("p", { text: T("Mreža se ne proverava: {0}", c.net) }),
        el("div", { class: "row" }, btn(T("Blokiraj mrežu 1 dan"), async () => {
          if (await confirmAsk(T("Blokiraj mrežu"), T("Blokirati celu mrežu {0} na 1 dan?", c.net), { danger: true })) {
            act("block", { subject: c.net, duration: "1d", reason: T("iz pregleda") }, (r) => T("Blokirano: {0}", (r && r.subject) || c.net));
          }
        }, "danger"), btn(T("Dozvoli 7 dana"), () => act("allow", { subject: c.net, duration: "7d", reason: T("iz pregleda") }, T("Dozvoljeno: {0}", c.net)))));
    }
    const s = c.subject || c.addr;
    const e = c.entry;
    const lines = [], acts = [];
    const unblock = (label) => btn(label, () => act("unblock", { subject: e.subject }, T("Uklonjeno: {0}", subj(e.subject))), "danger");
    if (c.allowed || c.local) {
      lines.push(c.local ? T("Adresa ovog servera: nikad se ne blokira.") : T("Na allow listi: {0}", c.allow_entry || c.exemption || ""));
      if (c.allow_entry) acts.push(btn(T("Ukloni sa allow liste"), () => act("unallow", { subject: c.allow_entry }, T("Uklonjeno: {0}", c.allow_entry)), "danger"));
    } else if (c.exemption || c.bot) {
      lines.push(T("Izuzeto: {0}", c.exemption || c.bot));
    }
    if (e) {
      const k = kindOf(e);
      lines.push(T("{0}: {1}, pravilo {2}, {3}", subj(e.subject), listName(k === "log" ? "log" : e.list), ruleName(e.rule), left(e.expires)));
      if (e.reason) lines.push(T("Razlog: {0}", e.reason));
      if (k === "proxy") acts.push(unblock(T("Ukloni zapis")));
      else if (k === "log") {
        acts.push(btn(T("Blokiraj ručno"), () => act("block", { subject: s, duration: "1d", reason: T("potvrđeno iz pregleda") }, (r) => T("Blokirano: {0}", (r && r.subject) || s)), "primary"));
        acts.push(unblock(T("Ukloni zapis")));
      } else if (e.list === "grey") {
        acts.push(unblock(T("Odblokiraj")));
        acts.push(btn(T("Blokiraj sve portove"), () => act("block", { subject: s, duration: "1d", reason: T("pojačano iz pregleda") }, (r) => T("Blokirano: {0}", (r && r.subject) || s)), "danger"));
      } else acts.push(unblock(T("Odblokiraj")));
      acts.push(allow7());
    } else if (c.feed) {
      lines.push(T("Na spoljnoj listi {0}", c.feed));
      acts.push(allow7(T("iz pregleda: lista {0}", c.feed)));
    } else if (!c.allowed && !c.local) {
      lines.push(T("{0} nije blokirana.", s));
      acts.push(btn(T("Blokiraj 1 dan"), () => act("block", { subject: s, duration: "1d", reason: T("iz pregleda") }, (r) => T("Blokirano: {0}", (r && r.subject) || s)), "danger"));
      if (!c.proxy) acts.push(btn(T("Greylist 1 dan"), () => act("grey", { subject: s, duration: "1d", reason: T("iz pregleda") }, (r) => T("Na greylist: {0}", (r && r.subject) || s))));
      acts.push(allow7());
    }
    if (c.offenses) lines.push(T("Prekršaja u poslednje vreme: {0}", num(c.offenses)));
    return el("div", { class: "alert info" }, lines.map((l) => el("p", { text: l })), el("div", { class: "row" }, acts));
  }

  // Manual block dialog. A network wider than /24 (IPv4) or /48 (IPv6)
  // needs a second click on the same text at least a second later.
  function blockDialog(subject) {
    const s = el("input", { class: "mono", value: subject, placeholder: "203.0.113.7, 198.51.100.0/24", id: "block-subject" });
    const kind = el("select", { id: "block-kind" }, el("option", { value: "block", text: T("Blokada") }), el("option", { value: "grey", text: T("Greylist (captcha)") }));
    const d = el("select", { id: "block-duration" }, [["1h", N("1 sat")], ["6h", N("6 sati")], ["1d", N("1 dan")], ["7d", N("7 dana")], ["30d", N("30 dana")], ["0", N("trajno")]]
      .map(([v, l]) => el("option", { value: v, text: T(l), selected: v === "1d" })));
    const reason = el("input", { maxLength: 200, id: "block-reason" });
    const warn = el("div", { class: "alert warn", hidden: true });
    let armed = null;
    dialog(T("Ručna blokada"), [el("label", null, T("Adresa ili mreža"), s), el("label", null, T("Vrsta"), kind), el("label", null, T("Trajanje"), d),
      el("label", null, T("Razlog"), reason), warn], [cancelBtn(), {
      text: T("Blokiraj"), cls: "danger", main: true,
      run: async () => {
        const text = s.value.trim();
        if (!text) { warn.hidden = false; warn.textContent = T("Upiši adresu ili mrežu."); return false; }
        const m = /\/(\d+)$/.exec(text);
        const wide = m && (text.includes(":") ? Number(m[1]) < 48 : Number(m[1]) < 24);
        if (wide && !(armed && armed.text === text && Date.now() - armed.at >= 1000)) {
          armed = { text, at: Date.now() };
          warn.hidden = false;
          warn.textContent = T("{0} je velika mreža. Klikni ponovo da potvrdiš.", text);
          return false;
        }
        const r = await act(kind.value, { subject: text, duration: d.value, reason: reason.value.trim() },
          (res) => T("Blokirano: {0}", (res && res.subject) ? subj(res.subject) : text));
        return r !== null;
      },
    }]);
  }

  // 3. Events.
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

  // 4. WAF.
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

  // 5. Allow list.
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

  // 6. State.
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

  // 7. Settings.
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

  // ---- navigation, refresh, language and theme ----
  function show() {
    let id = location.hash.replace(/^#/, "");
    if (!views[id]) id = "pregled";
    state.view = id;
    for (const k of Object.keys(views)) section(k).hidden = k !== id;
    for (const a of document.querySelectorAll("#nav a")) a.classList.toggle("on", a.dataset.view === id);
    document.getElementById("view-title").textContent = T(views[id].title);
    document.getElementById("side").classList.remove("open");
    load(id, !views[id].data);
    if (id !== "pregled" && !state.overview) refreshHeader();
  }
  async function refreshHeader() {
    try { header(await api("overview")); } catch (e) { /* the view shows its own error */ }
  }
  function busyUser() {
    if (document.hidden || state.watching || dlg.open) return true;
    const root = section(state.view);
    const a = document.activeElement;
    if (a && root.contains(a) && (a.tagName === "SELECT" || a.tagName === "TEXTAREA")) return true;
    const sel = window.getSelection();
    return !!(sel && !sel.isCollapsed && root.contains(sel.anchorNode));
  }
  setInterval(() => {
    if (busyUser()) return;
    state.ticks++;
    const v = views[state.view];
    if (state.view !== "pregled" && state.ticks % 3 === 0) refreshHeader();
    if (v.auto) load(state.view, false);
  }, 10000);
  window.addEventListener("hashchange", show);

  const cookie = (name, value) => {
    document.cookie = name + "=" + value + "; Path=/; Max-Age=31536000; SameSite=Strict; Secure";
  };
  for (const b of document.querySelectorAll("[data-lang]")) {
    b.addEventListener("click", () => { cookie("kelbo_lang", b.dataset.lang); location.reload(); });
  }
  for (const b of document.querySelectorAll("[data-theme-set]")) {
    b.addEventListener("click", () => {
      const t = b.dataset.themeSet;
      cookie("kelbo_theme", t);
      document.documentElement.dataset.theme = t;
      for (const o of document.querySelectorAll("[data-theme-set]")) o.classList.toggle("on", o === b);
    });
  }
  document.getElementById("menu-btn").addEventListener("click", () => document.getElementById("side").classList.toggle("open"));
  document.addEventListener("click", (e) => {
    const m = document.getElementById("usermenu");
    if (m.open && !m.contains(e.target)) m.open = false;
  });
  window.kelboPanel = { blockDialog };
  show();
})();
