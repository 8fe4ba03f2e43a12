"use strict";
// The first-run wizard: the setup code and the first account (token mode),
// then what was found on the server, the modules, the mode and the apply
// through the daemon. Server texts go in as text only.
(function () {
  const T = window.kelboT;
  const $ = (id) => document.getElementById(id);
  const meta = (name) => {
    const m = document.querySelector('meta[name="' + name + '"]');
    return m ? m.getAttribute("content") || "" : "";
  };
  let csrf = meta("csrf");
  const API = meta("kelbo-api"), HOME = meta("kelbo-home"), SETUP = meta("kelbo-setup");
  const sessionMode = document.body.dataset.mode === "session";
  const STEPS = ["kod", "nalog", "server", "zastita", "rezim", "primena"];
  const MODULES = ["web", "logins", "waf", "captcha", "network", "feeds", "bots"];
  const SERVERS = { apache: "Apache", nginx: "nginx", litespeed: "LiteSpeed" };
  let code = "";  // the accepted setup code, only in memory
  let st = null;  // setup_state
  const choice = { modules: {}, logins: {}, input: "auto", contact: "", abuse_key: "" };

  function el(tag, props, ...kids) {
    const n = document.createElement(tag);
    for (const [k, v] of Object.entries(props || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === "class") n.className = v;
      else if (k === "text") n.textContent = String(v);
      else if (k === "on") for (const [ev, f] of Object.entries(v)) n.addEventListener(ev, f);
      else if (k.startsWith("on") || k === "style") throw new Error("el: " + k);
      else if (k in n && typeof n[k] !== "function") n[k] = v;
      else n.setAttribute(k, v === true ? "" : String(v));
    }
    for (const c of kids.flat()) {
      if (c === null || c === undefined || c === false) continue;
      n.appendChild(c instanceof Node ? c : document.createTextNode(String(c)));
    }
    return n;
  }
  const clear = (n) => { while (n.firstChild) n.removeChild(n.firstChild); return n; };

  function showError(text) {
    const e = $("wizard-error");
    e.textContent = text || "";
    e.hidden = !text;
  }
  async function post(url, body, withToken) {
    let res;
    const headers = { "Content-Type": "application/json" };
    if (withToken) headers["X-CSRF-Token"] = csrf;
    try {
      res = await fetch(url, { method: "POST", headers, body: JSON.stringify(body || {}), credentials: "same-origin" });
    } catch (e) {
      throw new Error(T("kelbo ne odgovara. Proveri da li radi: systemctl status kelbo"));
    }
    let j;
    try { j = await res.json(); } catch (e) { throw new Error(T("Server je vratio neispravan odgovor ({0}).", res.status)); }
    if (!j || j.ok !== true) throw new Error((j && j.error) || T("Greška {0}", res.status));
    return j.data;
  }
  const api = (cmd, body) => post(API + encodeURIComponent(cmd), body, true);

  function go(step) {
    showError("");
    const at = STEPS.indexOf(step);
    for (const s of STEPS) $("step-" + s).hidden = s !== step;
    for (const li of document.querySelectorAll("#stepper li")) {
      const i = STEPS.indexOf(li.dataset.step);
      li.classList.toggle("done", i < at);
      li.classList.toggle("current", i === at);
      if (sessionMode && (li.dataset.step === "kod" || li.dataset.step === "nalog")) li.hidden = true;
    }
    document.body.dataset.step = step;
    const first = $("step-" + step).querySelector("input:not([type=checkbox]):not([type=radio]), button.primary");
    if (first && step !== "primena") first.focus();
  }
  const forgetAddress = () => history.replaceState(null, "", SETUP);

  // 1. The code.
  async function checkCode(text) {
    text = String(text || "").trim();
    if (!text) { go("kod"); return; }
    try {
      await post("/setup/api/check", { token: text });
      code = text;
      forgetAddress();
      go("nalog");
    } catch (e) {
      go("kod");
      $("code").value = text;
      showError(e.message);
    }
  }
  $("code-next").addEventListener("click", () => checkCode($("code").value));

  // 2. The account.
  $("acc-make").addEventListener("click", async () => {
    const user = $("acc-user").value.trim();
    const p1 = $("acc-pass").value, p2 = $("acc-pass2").value;
    if (p1 !== p2) { showError(T("Lozinke se ne poklapaju.")); return; }
    if ([...p1].length < 12) { showError(T("Lozinka mora imati bar 12 znakova.")); return; }
    const b = $("acc-make");
    b.disabled = true;
    try {
      const r = await post("/setup/api/user", { token: code, user, password: p1 });
      csrf = (r && r.csrf) || "";
      code = "";
      forgetAddress();
      await loadState();
    } catch (e) {
      showError(e.message);
    }
    b.disabled = false;
  });

  // 3. The state.
  async function loadState() {
    try {
      st = await api("setup_state");
    } catch (e) {
      go("server");
      showError(e.message);
      return;
    }
    const m = st.mode === "enforce" ? "enforce" : "log";
    for (const r of document.querySelectorAll('input[name="mode"]')) r.checked = r.value === m;
    const warn = $("mode-warning");
    const why = (st.why || {}).mode;
    warn.hidden = !why;
    warn.textContent = why || "";
    // Skipping is for a wizard never finished: afterwards it is only a way back.
    $("skip").hidden = !!st.done;
    initModules();
    drawServer();
    go("server");
  }

  // 4. The server.
  function drawServer() {
    const env = st.env || {};
    const servers = (env.running || []).map((s) => SERVERS[s] || s);
    let input = "—";
    if (env.nginx_proxy) input = T("nginx ispred Apache-a");
    else if (env.input === "apache") input = T("Apache preko globalnog loga");
    else if (env.input === "nginx") input = T("nginx preko access loga");
    else if (env.input === "litespeed") input = T("LiteSpeed iz logova sajtova");
    let modsec = T("ne znam");
    if (env.modsec === "da") modsec = T("učitan u {0}", SERVERS[env.waf_server] || env.waf_server || "");
    else if (env.modsec === "ne") modsec = T("nije učitan");
    const fw = [env.firewalld ? "firewalld" : null, env.csf ? "CSF" : null].filter(Boolean);
    const facts = [
      [T("Sistem"), env.os || T("nepoznat")],
      [T("Panel"), env.panel || T("bez panela")],
      [T("Web server"), servers.length ? servers.join(", ") : T("nijedan ne radi")],
      [T("Zahtevi stižu iz"), input],
      ["ModSecurity", modsec],
      [T("Drugi firewall"), fw.length ? T("{0} (kelbo radi pored njih)", fw.join(", ")) : T("nema")],
    ];
    if (env.imunify || env.imunify_av) facts.push(["Imunify", env.imunify ? "Imunify360" : "ImunifyAV"]);
    const dl = clear($("server-facts"));
    for (const [k, v] of facts) { dl.appendChild(el("dt", { text: k })); dl.appendChild(el("dd", { text: v })); }
    const warns = clear($("server-warnings"));
    if (env.imunify) warns.appendChild(el("div", { class: "alert warn", text: T("Imunify360 je instaliran: neka kelbo samo beleži dok je on tu, i ukloni ga pre blokiranja.") }));
    if (env.nginx_manual) warns.appendChild(el("div", { class: "alert warn", text: T("nginx nije cPanel-ov ea-nginx: posle primene include se dodaje ručno.") }));
    const client = st.client || "";
    $("client-addr").textContent = client || "—";
    const tunnel = client.startsWith("127.") || client === "::1";
    const restrict = $("restrict"), rnote = $("restrict-note");
    restrict.disabled = tunnel;
    if (tunnel) restrict.checked = false;
    rnote.hidden = !tunnel;
    rnote.textContent = tunnel ? T("Pristupaš preko SSH tunela: ograničenje na ovu adresu bi važilo za sve.") : "";
    const allow = $("allow-me"), anote = $("allow-me-note");
    allow.disabled = !!st.client_allowed;
    if (st.client_allowed) allow.checked = false;
    anote.hidden = !st.client_allowed;
    anote.textContent = st.client_allowed ? T("Već je na allow listi: {0}", st.client_allowed) : "";
  }
  $("server-next").addEventListener("click", () => { drawModules(); go("zastita"); });

  // 5. Protection.
  function initModules() {
    const cards = Object.fromEntries((st.modules || []).map((m) => [m.id, m]));
    const rec = st.recommend || {};
    for (const id of MODULES) {
      const m = cards[id];
      if (!m) continue;
      const cannot = !m.on && (!m.toggle || !!m.blocked);
      if (cannot) choice.modules[id] = false;
      else if (st.done) choice.modules[id] = !!m.on;
      else choice.modules[id] = !!rec[id] || ((id === "web" || id === "waf") && m.on);
    }
    const logins = cards.logins;
    for (const [rule, exists] of Object.entries(st.logins || {})) {
      const item = ((logins && logins.items) || []).find((i) => i.id === rule);
      choice.logins[rule] = st.done && item ? !!item.on : !!exists;
    }
  }
  function drawModules() {
    const cards = Object.fromEntries((st.modules || []).map((m) => [m.id, m]));
    const list = clear($("mod-list"));
    const env = st.env || {};
    for (const id of MODULES) {
      const m = cards[id];
      if (!m) continue;
      const cannot = !m.on && (!m.toggle || !!m.blocked);
      const on = !!choice.modules[id];
      const sw = el("input", { type: "checkbox", class: "switch", checked: on, disabled: cannot, "aria-label": m.name,
        on: { change: (e) => { choice.modules[id] = e.target.checked; drawModules(); } } });
      const extra = [];
      if (on && id === "web" && (env.running || []).length > 1) {
        extra.push(el("label", null, T("Izvor zahteva"), el("select", { on: { change: (e) => { choice.input = e.target.value; } } },
          el("option", { value: "auto", text: T("Automatski: {0}", SERVERS[env.input] || env.input || "—"), selected: choice.input === "auto" }),
          (env.running || []).filter((s) => s !== env.input).map((s) => el("option", { value: s, text: SERVERS[s] || s, selected: choice.input === s })))));
      }
      if (on && id === "logins") {
        const items = (m.items || []);
        for (const rule of Object.keys(st.logins || {})) {
          const item = items.find((i) => i.id === rule);
          extra.push(el("label", { class: "check" }, el("input", { type: "checkbox", checked: !!choice.logins[rule],
            on: { change: (e) => { choice.logins[rule] = e.target.checked; } } }), item ? item.name : rule,
          st.logins[rule] ? null : el("span", { class: "hint", text: " " + T("(log ne postoji)") })));
        }
      }
      if (on && id === "captcha") {
        extra.push(el("label", null, T("Kontakt na stranici za proveru"), el("input", { maxLength: 200, value: choice.contact,
          on: { input: (e) => { choice.contact = e.target.value; } } })));
      }
      if (on && id === "feeds") {
        const set = !!((m.options || {}).abuseipdb_key_set);
        extra.push(el("label", null, T("AbuseIPDB ključ"), el("input", { type: "password", autocomplete: "off", value: choice.abuse_key,
          placeholder: set ? T("ključ je već sačuvan") : T("neobavezno"), on: { input: (e) => { choice.abuse_key = e.target.value; } } })));
      }
      let why = null;
      if (!on) {
        if (m.blocked) why = T("Ne može: ") + m.blocked;
        else if ((st.why || {})[id]) why = T("Nije preporučeno: ") + st.why[id];
      }
      list.appendChild(el("div", { class: "module", "data-id": id },
        el("div", null, el("strong", { text: m.name })), sw,
        el("p", { class: "desc", text: m.desc || "" }),
        why ? el("p", { class: "desc muted", text: why }) : null,
        (st.real_server || {})[id] ? el("p", { class: "desc muted", text: st.real_server[id] }) : null,
        extra.length ? el("div", { class: "desc" }, extra) : null));
    }
  }
  $("prot-next").addEventListener("click", () => go("rezim"));
  $("mode-next").addEventListener("click", () => { drawSummary(); go("primena"); });
  for (const b of document.querySelectorAll("[data-back]")) b.addEventListener("click", () => go(b.dataset.back));

  // 6. The summary.
  const mode = () => (document.querySelector('input[name="mode"]:checked') || {}).value || "log";
  function drawSummary() {
    const cards = Object.fromEntries((st.modules || []).map((m) => [m.id, m]));
    const env = st.env || {};
    const ul = clear($("summary"));
    const li = (t) => ul.appendChild(el("li", { text: t }));
    if ($("allow-me").checked && !$("allow-me").disabled) li(T("{0} ide na allow listu", st.client || ""));
    if ($("restrict").checked && !$("restrict").disabled) li(T("Interfejs samo sa {0}", st.client || ""));
    for (const id of MODULES) {
      if (!cards[id]) continue;
      let d = "";
      if (choice.modules[id] && id === "web") d = " (" + (choice.input === "auto" ? SERVERS[env.input] || env.input || T("automatski") : SERVERS[choice.input] || choice.input) + ")";
      if (choice.modules[id] && id === "waf") d = " (" + T("samo beleži") + ")";
      if (choice.modules[id] && id === "logins") {
        const on = Object.keys(choice.logins).filter((k) => choice.logins[k]);
        d = " (" + (on.join(", ") || "—") + ")";
      }
      // The lists that go on: those without a key, and AbuseIPDB's with one
      // saved or typed. None: the review says so rather than "on".
      if (choice.modules[id] && id === "feeds") {
        const o = cards[id].options || {};
        if (!o.without_key && !(o.abuseipdb && (o.abuseipdb_key_set || choice.abuse_key.trim()))) {
          li(cards[id].name + ": " + T("Ne može: ") + T("nijedna lista ne radi bez AbuseIPDB ključa"));
          continue;
        }
      }
      li(cards[id].name + ": " + (choice.modules[id] ? T("uključeno") : T("isključeno")) + d);
    }
    li(T("Režim: {0}", mode() === "enforce" ? T("Blokira odmah") : T("Samo beleži")));
  }

  // 7. Apply.
  $("apply").addEventListener("click", async () => {
    const body = {
      allow_me: $("allow-me").checked && !$("allow-me").disabled,
      restrict: $("restrict").checked && !$("restrict").disabled,
      mode: mode(),
      modules: Object.assign({}, choice.modules),
      input: choice.input || "auto",
      logins: Object.assign({}, choice.logins),
      contact: choice.contact.trim(),
      abuse_key: choice.abuse_key.trim(),
    };
    const b = $("apply");
    b.disabled = true;
    $("apply-back").disabled = true;
    $("apply-working").hidden = false;
    const steps = clear($("apply-steps"));
    try {
      const r = await api("setup_apply", { data: body });
      for (const s of (r && r.steps) || []) {
        steps.appendChild(el("li", { class: !s.ok ? "fail" : s.warn ? "warn" : "", text: (s.name ? s.name + ": " : "") + (s.msg || "") }));
      }
      if (r && r.error) showError(r.error + " — " + T("šta je urađeno vidi se u listi iznad; ostalo podesi na kartici Podešavanja."));
    } catch (e) {
      showError(e.message + " — " + T("šta je urađeno vidi se u listi iznad; ostalo podesi na kartici Podešavanja."));
    }
    $("apply-working").hidden = true;
    b.hidden = true;
    $("apply-back").hidden = true;
    $("open-panel").hidden = false;
    // The wizard has run: there is nothing left to skip.
    $("skip").hidden = true;
  });

  // 8. Skip.
  $("skip").addEventListener("click", async () => {
    if (!window.confirm(T("Preskočiti čarobnjak? Sve se može podesiti i kasnije, na kartici Podešavanja."))) return;
    try {
      await api("setup_apply", { data: { skip: true } });
      location.href = HOME + "#podesavanja";
    } catch (e) {
      showError(e.message);
    }
  });

  // The language: a cookie and a reload; an accepted code rides along in
  // the fragment so that it survives.
  for (const a of document.querySelectorAll(".langs a[data-lang]")) {
    a.addEventListener("click", (e) => {
      e.preventDefault();
      document.cookie = "kelbo_lang=" + a.dataset.lang + "; Path=/; Max-Age=31536000; SameSite=Strict; Secure";
      location.href = SETUP + (code ? "#" + encodeURIComponent(code) : "");
      if (code) location.reload();
    });
  }
  for (const input of document.querySelectorAll(".step input")) {
    input.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" || e.repeat) return;
      const b = input.closest(".step").querySelector(".actions .btn.primary:not([hidden])");
      if (b && !b.disabled) { e.preventDefault(); b.click(); }
    });
  }

  // Start.
  if (sessionMode) {
    loadState();
  } else {
    let fromFragment = location.hash.replace(/^#/, "");
    try { fromFragment = decodeURIComponent(fromFragment); } catch (e) { /* kept as written */ }
    if (fromFragment) checkCode(fromFragment); else go("kod");
  }
})();
