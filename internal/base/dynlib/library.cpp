/*
 * Wraps dlopen and dlsym so that a failed load or lookup becomes an Error with the loader's reason
 * and the package to install.
 */
#include "dynlib/library.h"

#include <dlfcn.h>

#include "msg/msg.h"

namespace kelbo::dynlib {
namespace {

Error Missing(const char* soname, std::string_view package) {
  // dlerror clears its text as it returns it and may give null, so it is called once.
  const char* why = ::dlerror();
  return Error(msg::F(msg::kBibliotekaNijeDostupna, soname, why != nullptr ? why : "?", package));
}

}  // namespace

Result<Library> Library::Open(const char* soname, std::string_view package) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Missing(soname, package);
  return Library(h, soname, package);
}

// The first dlerror drops any text left by an earlier call, so Missing reports this lookup's own.
Result<void*> Library::Symbol(const char* name) const {
  ::dlerror();
  void* p = ::dlsym(handle_, name);
  if (p == nullptr) return Missing(soname_, package_);
  return p;
}

}  // namespace kelbo::dynlib
