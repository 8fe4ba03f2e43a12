"use strict";
// The panel's requests: POST /api/<cmd> with the page's CSRF token.
(function () {
  const root = document.documentElement;
  const csrf = root.dataset.csrf || "";
  const api = root.dataset.api || "/api/";
  async function call(cmd, body) {
    const res = await fetch(api + cmd, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
      body: JSON.stringify(body || {}),
    });
    if (res.status === 401) location.href = "/login";
    return res.json();
  }
  const out = document.getElementById("status");
  if (out) call("status").then((r) => { out.textContent = JSON.stringify(r, null, 2); });
})();
