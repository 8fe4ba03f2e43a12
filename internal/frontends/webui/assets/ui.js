// The panel's shared pieces: the page's settings, the translation, the one
// element builder, the API call, the display conventions, the dialogs and
// the views' loading and redrawing. Every view module is handed this
// module by app.js. Every text from the server is put in as text
// (textContent through el), never as markup: some of it (User-Agent,
// paths, log lines) is written by attackers.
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
// Each view module adds its view here under its fragment's name: title,
// fetch (its data from the API), draw (the elements of those data), and
// where it needs them auto (refreshed on the timer), keep, same and patch
// (a refresh that changed nothing keeps what was drawn) and after.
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

// ---- names the views share ----
const modeText = (m) => (m === "enforce" ? T("Blokira") : T("Samo beleži"));
// A module's badge: on or off, but for the modules where that would say
// something else than their card (the mode, the panel's access, updates).
function badge(m) {
  if (m.id === "mode") return modeText(m.on ? "enforce" : "log");
  if (m.id === "access") return ((m.options || {}).allow || []).length ? T("ograničen") : T("sa svih adresa");
  if (m.id === "update") return m.on ? T("automatski") : T("ručno");
  return m.on ? T("uključeno") : T("isključeno");
}
function openModule(id) { state.focusModule = id; location.hash = "#podesavanja"; }
const kindOf = (e) => (e.proxied ? "proxy" : !e.enforced ? "log" : e.list);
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
function rerender(id) { if (state.view === id && views[id].data) redraw(section(id), () => views[id].draw(views[id].data)); }
async function act(cmd, body, ok) {
  try {
    const r = await api(cmd, body);
    toast(typeof ok === "function" ? ok(r) : ok);
    load(state.view, false);
    return r;
  } catch (e) { toast(e.message, "error"); return null; }
}

export {
  T, N, LANG, CFG, el, append, clear, api, num, subj,
  zero, dur, secsSince, ago, left, date, actor, listName, actionName, kindOf,
  sourceName, sourceState, ruleName, ruleText, modeText, badge, toast, dlg, dialog, closeDialog,
  confirmAsk, cancelBtn, placeholders, errorBox, box, table, td, tone, stepList, views,
  state, section, redraw, load, rerender, act, openModule,
};
