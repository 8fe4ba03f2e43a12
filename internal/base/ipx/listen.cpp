#include "ipx/listen.h"

#include <fmt/format.h>

#include "msg/msg.h"
#include "quote/quote.h"

namespace kelbo::ipx {

Result<Listen> ParseListen(std::string_view text, PortZero zero) {
  const auto fail = [&](std::string_view why) {
    return Fail(errs::Errorf("adresa {}: {}", quote::Quote(text), why));
  };
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("nedostaje port (npr. \":8540\")");
  std::string_view host = text.substr(0, colon);
  const std::string_view port = text.substr(colon + 1);

  // At most five digits are read, so no text can overflow the number.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail("port mora biti broj od 1 do 65535");
  }
  unsigned p = 0;
  for (const char c : port) p = p * 10 + static_cast<unsigned>(c - '0');
  if (p > 65535 || (p == 0 && zero == PortZero::kRefused)) return fail("port mora biti broj od 1 do 65535");

  Listen out;
  out.port = static_cast<uint16_t>(p);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.find_first_of("[]") != std::string_view::npos) return fail("neispravne uglaste zagrade");
  const bool v6 = host.find(':') != std::string_view::npos;
  if (v6 && !bracketed) return fail("IPv6 adresa mora biti u uglastim zagradama (npr. \"[::1]:8540\")");
  if (bracketed && !v6) return fail("u uglastim zagradama sme biti samo IPv6 adresa");
  out.host = std::string(host);
  if (host.empty()) return out;
  // The exact text of an address: no blanks, no mapped-address rewriting
  // that would bind something other than what was written.
  if (host.find_first_of(" \t\r\n") != std::string_view::npos) return fail(msg::F(msg::kNijeIPAdresa, host));
  Result<Addr> a = ParseAddr(host);
  if (!a) return fail(msg::F(msg::kNijeIPAdresa, host));
  if (v6 && a->is4()) return fail(msg::F(msg::kNijeIPAdresa, host));
  const bool any = (a->is4() && a->v4() == 0) || (a->is6() && a->hi() == 0 && a->lo() == 0 && a->zone().empty());
  if (!any) {
    // ParseAddr drops the zone; a link-local address needs it to bind.
    const size_t pct = host.find('%');
    out.addr = pct == std::string_view::npos ? *a : Addr::V6(a->hi(), a->lo(), std::string(host.substr(pct + 1)));
  }
  return out;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace kelbo::ipx
