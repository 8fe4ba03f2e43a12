// A shared library opened by the program itself, at its first use, rather
// than by the loader at every start: see curl.h, archive.h and systemd.h.
// Its functions come through a table that Bind fills.
//
// Thread safety: a Library is a handle to a process-wide object; Open and
// Bind may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::dynlib {

class Library {
 public:
  // Opens soname with every symbol resolved now; package names the
  // distribution's package that holds it, for the operator's fix. The
  // library stays loaded for the process's life. Error: "<soname>:
  // biblioteka nije dostupna (<the loader's words>); instaliraj paket
  // <package>".
  static Result<Library> Open(const char* soname, std::string_view package);

  // Points *slot at the function named name, which must have the type of
  // the declaration *slot was made from. Error as Open's, naming the
  // missing symbol.
  template <typename F>
  Result<void> Bind(F** slot, const char* name) const {
    Result<void*> p = Symbol(name);
    if (!p) return Fail(p.error());
    // POSIX gives a function's address from dlsym as a void*.
    *slot = reinterpret_cast<F*>(*p);
    return Ok();
  }

 private:
  Library(void* handle, const char* soname, std::string_view package)
      : handle_(handle), soname_(soname), package_(package) {}
  Result<void*> Symbol(const char* name) const;

  void* handle_;
  const char* soname_;
  std::string package_;
};

}  // namespace kelbo::dynlib
