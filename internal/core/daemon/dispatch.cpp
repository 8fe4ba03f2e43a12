/*
 * Finds the route for a control request and runs its handler. SocketHandler goes through
 * HandleSocket, which runs Handle and then may log the command; OriginHandler marks the sender and
 * calls Handle directly. Both returned closures hold the daemon by reference.
 */
#include "daemon/dispatch.h"

#include "quote/quote.h"
#include "msg/msg.h"

namespace kelbo::daemon {

// Fewer bits mean a wider network: an IPv6 /19 is refused, a /20 passes.
Result<void> NotTooWide(const ipx::Prefix& p) {
  const int least = p.is4() ? 8 : 20;
  if (p.bits() >= least) return Ok();
  return errs::Error(msg::F(msg::kJePresirokoNajvise8, ipx::String(p.Masked())));
}

Result<control::Value> Handle(Daemon& d, const control::Request& req) {
  const control::Route* r = d.parts.Find(req.cmd);
  if (r == nullptr) return errs::Error(msg::F(msg::kNepoznataKomanda, req.cmd));
  return r->handle(req);
}

Result<control::Value> HandleSocket(Daemon& d, const control::Request& req) {
  Result<control::Value> r = Handle(d, req);
  if (!r || !req.by.starts_with("whm/") || d.log == nullptr) return r;
  if (const control::Route* route = d.parts.Find(req.cmd); route != nullptr && route->word.changes) {
    // Skips the four characters of "whm/": "whm/root" is logged as "root".
    d.log->Info("WHM: akcija", {{"korisnik", std::string_view(req.by).substr(4)},
                                {"komanda", req.cmd},
                                {"subjekat", req.subject + req.host + req.id}});
  }
  return r;
}

control::Handler OriginHandler(Daemon& d, std::string origin) {
  return [&d, origin = std::move(origin)](const control::Request& req) {
    control::Request marked = req;
    marked.by = origin + req.by;
    return Handle(d, marked);
  };
}

control::Handler SocketHandler(Daemon& d) {
  return [&d](const control::Request& req) { return HandleSocket(d, req); };
}

}  // namespace kelbo::daemon
