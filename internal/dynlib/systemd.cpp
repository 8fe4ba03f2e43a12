/*
 * Resolves two libsystemd functions at run time and hands callers one shared table of them.
 */
#include "dynlib/systemd.h"

#include "dynlib/library.h"

namespace kelbo::dynlib {
namespace {

Result<Systemd> Load() {
  Result<Library> lib = Library::Open("libsystemd.so.0", "libsystemd0");
  if (!lib) return Fail(lib.error());
  Systemd s;
  for (Result<void> r : {lib->Bind(&s.notify, "sd_notify"), lib->Bind(&s.listen_fds, "sd_listen_fds")}) {
    if (!r) return Fail(r.error());
  }
  return s;
}

}  // namespace

Result<const Systemd*> LoadSystemd() {
  // Initialised once, even under concurrent first calls; a failure is kept too, never retried.
  static const Result<Systemd> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace kelbo::dynlib
