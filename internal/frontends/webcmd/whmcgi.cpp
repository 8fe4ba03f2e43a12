/*
 * Serves one panel request from the process's environment and standard input, then ends. WhmCGI
 * checks for root, loads the configuration and gets the key, and any failure up to there becomes a
 * plain-text answer through Refuse. The handler it then builds runs commands through the closure
 * WhmBridge returns, which stamps the WHM user on them and forwards them over the control socket.
 * No state stays in memory between requests; the key lives on in the state directory.
 */
#include "webcmd/whmcgi.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "config/load.h"
#include "control/client.h"
#include "control/deadline.h"
#include "files/files.h"
#include "panel/panel.h"
#include "strs/strs.h"
#include "version/version.h"
#include "webui/cgi.h"
#include "webui/whm.h"

extern char** environ;

namespace kelbo::webcmd {

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kMaxBody = 65536;  // the bridge refuses more; one byte over is read to tell

// The flush is part of the check: fwrite may only fill the buffer, so a closed pipe can show up
// first in fflush.
Result<void> Write(FILE* out, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
    return Fail(errs::SysError("write", "stdout", errno));
  }
  return Ok();
}

// The answer to a request that cannot be served.
Result<void> Refuse(FILE* out, int status, std::string_view text) {
  return Write(out, fmt::format("Status: {}\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n{}\n", status, text));
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Result<std::string> WhmKey(const std::string& state_dir) {
  const std::string path = state_dir + "/whm.key";
  // A failed read and a short key are handled alike: 31 bytes are replaced, while 40 are returned
  // whole, not cut to 32.
  if (Result<std::string> have = files::ReadOwn(path); have && have->size() >= kKeyBytes) return *have;
  std::string key(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(key.data()), static_cast<int>(key.size())) != 1) {
    return Fail(Error("whm.key: nema slučajnih bajtova"));
  }
  // The directory comes first because both the key and its temporary file are written inside it.
  if (Result<void> r = files::EnsureOwnDir(state_dir, 0700); !r) return Fail(r.error());
  if (Result<void> r = files::WriteAtomic(path, key, {.mode = 0600, .temp_path = path + ".tmp"}); !r) {
    return Fail(r.error());
  }
  // Reached only once the key is on disk. A key that could not be stored is an error, since the
  // next request's process would make a different one.
  return key;
}

webui::UserHandler WhmBridge(std::string socket) {
  return [socket = std::move(socket)](const std::string& user, const control::Request& in) -> Result<control::Value> {
    control::Request req = in;
    const std::string actor = "whm/" + user;
    if (req.cmd == "grey" || req.cmd == "allow" || req.cmd == "block") {
      const std::string_view reason = strs::Trim(req.reason);
      req.reason = reason.empty() ? actor : actor + ": " + std::string(reason);
    }
    // Overwrites whatever by the incoming request carried, so a caller cannot choose its own
    // actor.
    req.by = actor;
    Result<std::string> data = control::CallWord(socket, req);
    if (!data) return Fail(data.error());
    // A reply without data becomes a Value that holds nothing; other data is wrapped unparsed, so
    // large integers keep their digits.
    if (data->empty()) return control::Value();
    return control::Value(control::RawJson{std::move(*data)});
  };
}

Result<void> WhmCGI(const std::string& cfg_path, FILE* in, FILE* out) {
  if (::geteuid() != 0) return Refuse(out, 403, "kelbo: samo root (WHM).");
  Result<config::Config> cfg = config::Load(cfg_path);
  if (!cfg) return Refuse(out, 500, "kelbo: " + cfg.error().message());
  Result<std::string> key = WhmKey(cfg->state_dir);
  if (!key) return Refuse(out, 500, "kelbo: " + key.error().message());
  std::string user = Env("REMOTE_USER");
  if (user.empty()) user = "root";
  Result<webui::WHMServe> serve = webui::WHMHandler({
      .user = user,
      .client = Env("REMOTE_ADDR"),
      .key = *key,
      .session = Env("cp_security_token"),
      .base = "index.cgi",
      .handler = WhmBridge(cfg->control_socket),
      .setup_done = [dir = cfg->state_dir] { return panel::SetupDone(dir); },
      .version = std::string(kVersion),
      .hostname = panel::Hostname(),
  });
  if (!serve) return Refuse(out, 500, "kelbo: " + serve.error().message());
  // Started by hand, without WHM, it still forms a request.
  if (Env("SERVER_PROTOCOL").empty()) ::setenv("SERVER_PROTOCOL", "HTTP/1.1", 1);
  // Both defaults must be set before environ is read below, or FromCGI would not see them.
  if (Env("REQUEST_METHOD").empty()) ::setenv("REQUEST_METHOD", "GET", 1);
  const webui::Request req = webui::FromCGI(
      webui::EnvironmentOf(environ),
      [in](size_t n) {
        // Sized for n bytes, then cut to what fread delivered, so a short input leaves no zero
        // bytes at the end.
        std::string body(n, '\0');
        body.resize(std::fread(body.data(), 1, n, in));
        return body;
      },
      kMaxBody);
  const webui::Response res = (*serve)(req);
  return Write(out, webui::ToCGI(res, req.method == boost::beast::http::verb::head));
}

}  // namespace kelbo::webcmd
