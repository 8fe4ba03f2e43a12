"use strict";
// The wizard's first step: the setup code and the first account.
(function () {
  const form = document.getElementById("setup");
  if (!form) return;
  const msg = document.getElementById("msg");
  form.addEventListener("submit", async (e) => {
    e.preventDefault();
    const body = { token: form.token.value, user: form.user.value, password: form.password.value };
    const res = await fetch("/setup/api/user", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body),
    });
    const r = await res.json();
    if (r.ok) location.href = "/"; else msg.textContent = r.error || "";
  });
})();
