#include "challenge/page.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include <kainjow/mustache.hpp>

namespace kelbo::challenge {
namespace {

namespace mustache = kainjow::mustache;

// SHA-256 of an ASCII text, only as far as the solver needs it: the first
// two 32-bit words of the digest. Written out here because the page may
// load nothing else, and kept apart so the browser test can check it.
constexpr std::string_view kHashScript = R"js(var K=[0x428a2f98,0x71374491,0xb5c0fbcf,0xe9b5dba5,0x3956c25b,0x59f111f1,0x923f82a4,0xab1c5ed5,0xd807aa98,0x12835b01,0x243185be,0x550c7dc3,0x72be5d74,0x80deb1fe,0x9bdc06a7,0xc19bf174,0xe49b69c1,0xefbe4786,0x0fc19dc6,0x240ca1cc,0x2de92c6f,0x4a7484aa,0x5cb0a9dc,0x76f988da,0x983e5152,0xa831c66d,0xb00327c8,0xbf597fc7,0xc6e00bf3,0xd5a79147,0x06ca6351,0x14292967,0x27b70a85,0x2e1b2138,0x4d2c6dfc,0x53380d13,0x650a7354,0x766a0abb,0x81c2c92e,0x92722c85,0xa2bfe8a1,0xa81a664b,0xc24b8b70,0xc76c51a3,0xd192e819,0xd6990624,0xf40e3585,0x106aa070,0x19a4c116,0x1e376c08,0x2748774c,0x34b0bcb5,0x391c0cb3,0x4ed8aa4a,0x5b9cca4f,0x682e6ff3,0x748f82ee,0x78a5636f,0x84c87814,0x8cc70208,0x90befffa,0xa4506ceb,0xbef9a3f7,0xc67178f2];
var W=new Array(64);
function rotr(x,n){return (x>>>n)|(x<<(32-n));}
function sha256Head(s){
var l=s.length,blocks=(l+72)>>6,m=new Array(blocks*16),i,j,t1,t2;
for(i=0;i<m.length;i++)m[i]=0;
for(i=0;i<l;i++)m[i>>2]|=(s.charCodeAt(i)&255)<<(24-(i&3)*8);
m[l>>2]|=0x80<<(24-(l&3)*8);
m[m.length-1]=l*8;
var h0=0x6a09e667,h1=0xbb67ae85,h2=0x3c6ef372,h3=0xa54ff53a,h4=0x510e527f,h5=0x9b05688c,h6=0x1f83d9ab,h7=0x5be0cd19;
for(j=0;j<m.length;j+=16){
for(i=0;i<16;i++)W[i]=m[j+i];
for(i=16;i<64;i++){var a=W[i-15],b=W[i-2];W[i]=(W[i-16]+(rotr(a,7)^rotr(a,18)^(a>>>3))+W[i-7]+(rotr(b,17)^rotr(b,19)^(b>>>10)))|0;}
var A=h0,B=h1,C=h2,D=h3,E=h4,F=h5,G=h6,H=h7;
for(i=0;i<64;i++){
t1=(H+(rotr(E,6)^rotr(E,11)^rotr(E,25))+((E&F)^(~E&G))+K[i]+W[i])|0;
t2=((rotr(A,2)^rotr(A,13)^rotr(A,22))+((A&B)^(A&C)^(B&C)))|0;
H=G;G=F;F=E;E=(D+t1)|0;D=C;C=B;B=A;A=(t1+t2)|0;}
h0=(h0+A)|0;h1=(h1+B)|0;h2=(h2+C)|0;h3=(h3+D)|0;h4=(h4+E)|0;h5=(h5+F)|0;h6=(h6+G)|0;h7=(h7+H)|0;}
return [h0>>>0,h1>>>0];}
function zeroBits(h){return h[0]!==0?Math.clz32(h[0]):32+Math.clz32(h[1]);}
)js";

// The search and the page's behaviour; TOKEN, DIFFICULTY and ATTEMPT are
// defined in front of it.
constexpr std::string_view kSolverScript = R"js(var CHECKING="Provera je u toku… / Checking…";
var bar=document.getElementById("bar"),status=document.getElementById("status"),form=document.getElementById("f"),answer=document.getElementById("n"),retry=document.getElementById("retry");
var n=0,SLICE=25000,expected=Math.pow(2,DIFFICULTY);
function search(){
for(var i=0;i<SLICE;i++){
if(zeroBits(sha256Head(TOKEN+":"+n))>=DIFFICULTY){
bar.style.width="100%";
status.textContent="Provera je završena, nastavljamo na sajt… / Done, continuing…";
answer.value=String(n);
form.submit();
return;}
n++;}
bar.style.width=Math.min(95,Math.round(100*(1-Math.exp(-n/expected))))+"%";
setTimeout(search,0);}
retry.addEventListener("click",function(){retry.hidden=true;status.textContent=CHECKING;setTimeout(search,30);});
if(ATTEMPT>=3){status.textContent="Provera nije uspela više puta. / The check failed several times.";retry.hidden=false;}
else setTimeout(search,ATTEMPT>0?1500:30);
)js";

constexpr std::string_view kTemplate = R"html(<!doctype html>
<html lang="sr-Latn">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex, nofollow">
<title>Provera veze — {{host}}</title>
<style nonce="{{nonce}}">
:root{color-scheme:light dark;--bg:#f3f4f6;--card:#fff;--fg:#1f2937;--muted:#6b7280;--accent:#2563eb;--track:#e5e7eb;--warn:#b45309}
@media (prefers-color-scheme:dark){:root{--bg:#111827;--card:#1f2937;--fg:#f3f4f6;--muted:#9ca3af;--accent:#60a5fa;--track:#374151;--warn:#fbbf24}}
*{box-sizing:border-box}
body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:var(--bg);color:var(--fg);font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;padding:1rem}
.card{max-width:34rem;width:100%;background:var(--card);border-top:4px solid var(--accent);border-radius:8px;padding:2rem;box-shadow:0 2px 12px rgba(0,0,0,.12)}
h1{margin:0 0 .25rem;font-size:1.5rem}
.host{font-family:ui-monospace,Menlo,Consolas,monospace;color:var(--muted);margin:0 0 1rem;word-break:break-all}
.en{color:var(--muted);font-size:.9rem}
.err{color:var(--warn);font-weight:bold}
.bar{height:4px;background:var(--track);border-radius:2px;overflow:hidden;margin:1.5rem 0 .75rem}
#bar{display:block;height:100%;width:0;background:var(--accent);transition:width .3s ease}
@media (prefers-reduced-motion:reduce){#bar{transition:none}}
button{margin-top:.75rem;font:inherit;padding:.4rem 1rem;border:1px solid var(--accent);border-radius:4px;background:transparent;color:var(--accent);cursor:pointer}
footer{margin-top:1.5rem;font-size:.8rem;color:var(--muted)}
footer code{font-family:ui-monospace,Menlo,Consolas,monospace}
</style>
</head>
<body>
<main class="card">
<h1>Proveravamo vezu</h1>
<p class="host">{{host}}</p>
<p>Sa vaše adrese stiglo je neuobičajeno mnogo zahteva, pa sajt pre nastavka proverava da ga otvara pregledač, a ne automatski program. Provera traje sekundu i ne traži ništa od vas.</p>
<p class="en">We noticed unusual traffic from your address. Your browser is completing a short check; you will be taken to the site automatically.</p>
{{#has_error}}
<p class="err">Provera nije uspela ({{error}}).</p>
{{/has_error}}
<noscript><p class="err">Za nastavak je potreban JavaScript. / JavaScript is required to continue.</p></noscript>
<div class="bar" aria-hidden="true"><span id="bar"></span></div>
<p id="status" role="status" aria-live="polite">Provera je u toku… / Checking…</p>
<form id="f" method="post" action="/__kelbo/verify">
<input type="hidden" name="t" value="{{token}}">
<input type="hidden" name="n" id="n" value="">
<input type="hidden" name="r" value="{{ret}}">
<input type="hidden" name="a" value="{{attempt}}">
<button type="button" id="retry" hidden>Pokušaj ponovo / Try again</button>
</form>
<footer>
Vaša adresa: <code>{{ip}}</code><br>
Oznaka za podršku: <code>{{ref}}</code>, <code>{{time}}</code>
{{#has_contact}}
<br>Ako ova stranica ne nestaje: {{contact}}
{{/has_contact}}
</footer>
</main>
<script nonce="{{nonce}}">
(function(){"use strict";
var TOKEN={{{token_js}}},DIFFICULTY={{{difficulty}}},ATTEMPT={{{attempt}}};
@SCRIPT@})();
</script>
</body>
</html>
)html";

// The template's fields, in the order of PageData's values below.
constexpr const char* kFields[] = {"host",  "ip",      "token", "token_js",   "ref",     "nonce",
                                   "ret",   "contact", "error", "difficulty", "attempt", "time"};
constexpr size_t kFieldCount = std::size(kFields);

// The template split once into constant text and fields, for each of the
// four combinations of its two sections, so an answer is a few appends
// instead of a walk of the mustache tree through a string stream. The
// split is made by mustache itself, rendering markers in place of the
// values: the answers are the ones it gives, byte for byte.
struct Compiled {
  struct Part {
    std::string text;    // constant text in front of the field
    int field = -1;      // index in kFields; -1 after the last field
    bool raw = false;    // {{{...}}}: not escaped as HTML
  };
  std::vector<Part> parts[4];  // by has_contact + 2 * has_error
  size_t size[4] = {};         // constant bytes
};

// A marker for field i: a byte the template never holds, the field, and an
// ampersand that tells an escaped field (&amp;) from a raw one.
std::string Marker(size_t i) { return std::string("\x01") + static_cast<char>('A' + i) + "&\x02"; }

std::string TemplateText() {
  // The scripts are constant text: spliced in before parsing, so they are
  // neither copied into every answer's data nor read as tags.
  std::string text(kTemplate);
  const std::string script = std::string(kHashScript) + std::string(kSolverScript);
  if (script.find("{{") != std::string::npos) {
    std::fprintf(stderr, "kelbo: skripta stranice provere sadrži \"{{\"\n");
    std::abort();
  }
  text.replace(text.find("@SCRIPT@"), 8, script);
  if (text.find('\x01') != std::string::npos) {
    std::fprintf(stderr, "kelbo: šablon stranice provere sadrži bajt 0x01\n");
    std::abort();
  }
  return text;
}

const Compiled& Template() {
  static const Compiled* compiled = [] {
    mustache::mustache tmpl(TemplateText());
    if (!tmpl.is_valid()) {
      std::fprintf(stderr, "kelbo: šablon stranice provere je neispravan: %s\n", tmpl.error_message().c_str());
      std::abort();
    }
    auto* c = new Compiled;
    for (int v = 0; v < 4; ++v) {
      mustache::data data;
      for (size_t i = 0; i < kFieldCount; ++i) data.set(kFields[i], Marker(i));
      data.set("has_contact", mustache::data((v & 1) != 0));
      data.set("has_error", mustache::data((v & 2) != 0));
      const std::string out = tmpl.render(data);
      std::vector<Compiled::Part>& parts = c->parts[v];
      size_t at = 0;
      for (size_t m = out.find('\x01'); m != std::string::npos; m = out.find('\x01', at)) {
        Compiled::Part part{.text = out.substr(at, m - at)};
        part.field = out[m + 1] - 'A';
        const std::string_view rest = std::string_view(out).substr(m + 2);
        part.raw = rest.substr(0, 2) == "&\x02";
        at = m + 2 + (part.raw ? 2 : 6);
        c->size[v] += part.text.size();
        parts.push_back(std::move(part));
      }
      parts.push_back(Compiled::Part{.text = out.substr(at)});
      c->size[v] += parts.back().text.size();
    }
    return c;
  }();
  return *compiled;
}

// As mustache escapes a {{field}}.
void AppendEscaped(std::string& out, std::string_view s) {
  for (const char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += ch;
    }
  }
}

void AppendHex4(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xf];
}

}  // namespace

std::string JsString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      // Markup characters as escapes: "</script>" or "<!--" must not end
      // or change the element around the string.
      case '<':
      case '>':
      case '&':
      case '\'': AppendHex4(out, c); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          AppendHex4(out, c);
        } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in older script engines.
          AppendHex4(out, static_cast<unsigned char>(s[i + 2]) == 0xa8 ? 0x2028 : 0x2029);
          i += 2;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view HashScriptForTest() { return kHashScript; }

std::string RenderPage(const PageData& d) {
  const std::string token_js = JsString(d.token);
  const std::string difficulty = std::to_string(d.difficulty);
  const std::string attempt = std::to_string(d.attempt);
  const std::string_view values[kFieldCount] = {d.host, d.ip,    d.token, token_js,   d.ref,   d.nonce,
                                                d.ret,  d.contact, d.error, difficulty, attempt, d.time};
  const Compiled& c = Template();
  const int v = (d.contact.empty() ? 0 : 1) + (d.error.empty() ? 0 : 2);
  size_t size = c.size[v];
  for (const Compiled::Part& p : c.parts[v]) {
    if (p.field >= 0) size += values[p.field].size() * (p.raw ? 1 : 2);
  }
  std::string out;
  out.reserve(size);
  for (const Compiled::Part& p : c.parts[v]) {
    out += p.text;
    if (p.field < 0) continue;
    if (p.raw) {
      out += values[p.field];
    } else {
      AppendEscaped(out, values[p.field]);
    }
  }
  return out;
}

std::string RenderPageByTemplateForTest(const PageData& d) {
  mustache::mustache tmpl(TemplateText());
  mustache::data data;
  data.set("host", d.host);
  data.set("ip", d.ip);
  data.set("token", d.token);
  data.set("token_js", JsString(d.token));
  data.set("ref", d.ref);
  data.set("nonce", d.nonce);
  data.set("ret", d.ret);
  data.set("contact", d.contact);
  data.set("has_contact", mustache::data(!d.contact.empty()));
  data.set("error", d.error);
  data.set("has_error", mustache::data(!d.error.empty()));
  data.set("difficulty", std::to_string(d.difficulty));
  data.set("attempt", std::to_string(d.attempt));
  data.set("time", d.time);
  return tmpl.render(data);
}

}  // namespace kelbo::challenge
