// The blocks: the address check, the list of blocked, grey-listed and
// recorded subjects, the web inputs and the manual block dialog.
export default function (ui) {
  const { T, N, el, api, num, subj, zero, secsSince, ago, left, listName, kindOf, sourceName, ruleName,
    ruleText, dialog, confirmAsk, cancelBtn, box, table, td, views, state, rerender, act } = ui;

  const KINDS = [{ key: "", label: N("Sve") }, { key: "block", label: N("Blokirano") }, { key: "grey", label: N("Greylist") },
    { key: "log", label: N("Samo zabeleženo") }, { key: "proxy", label: N("Iza proxy-ja") }];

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

  function navCount(list) {
    // What the kernel holds, as the Blocks view's tabs count it: never an
    // entry that is only recorded or behind a proxy.
    const n = (list || []).filter((e) => kindOf(e) === "block" || kindOf(e) === "grey").length;
    document.getElementById("nav-count").textContent = n ? num(n) : "";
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

  return { runCheck, blockDialog };
}
