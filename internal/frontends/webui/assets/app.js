// The panel page: seven views chosen by the URL fragment, each drawn from
// the JSON API and redrawn every 10 seconds. This module loads the shared
// module and one module per view, then runs the navigation, the refresh,
// the language and the theme.

// The modules' addresses are the page's own preload links: the server
// writes each with the version (and, in WHM, through the plug-in's URL,
// where a relative import could not reach them).
const at = (name) => {
  const link = document.querySelector('link[rel="modulepreload"][data-module="' + name + '"]');
  if (!link) throw new Error("app.js: no link to the module " + name);
  return link.href;
};
// Fetched at once (the links preload them); run in this order, since a view
// may use what an earlier one gives (the events the address check, the
// settings the version card).
const names = ["overview", "blocks", "events", "waf", "allow", "status", "settings"];
const [ui, ...modules] = await Promise.all(["ui", ...names].map((name) => import(at(name))));
const panel = {};
for (const m of modules) Object.assign(panel, m.default(ui, panel));
const { T, api, views, state, section, load, dlg } = ui;
const { header, blockDialog } = panel;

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
