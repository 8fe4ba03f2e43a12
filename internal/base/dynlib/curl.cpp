#include "dynlib/curl.h"

#include "dynlib/library.h"

namespace kelbo::dynlib {
namespace {

Result<Curl> Load() {
  Result<Library> lib = Library::Open("libcurl.so.4", "libcurl4");
  if (!lib) return Fail(lib.error());
  decltype(&::curl_global_init) global_init = nullptr;
  Curl c;
  for (Result<void> r : {
           lib->Bind(&global_init, "curl_global_init"),
           lib->Bind(&c.easy_init, "curl_easy_init"),
           lib->Bind(&c.easy_cleanup, "curl_easy_cleanup"),
           lib->Bind(&c.easy_setopt, "curl_easy_setopt"),
           lib->Bind(&c.easy_getinfo, "curl_easy_getinfo"),
           lib->Bind(&c.easy_perform, "curl_easy_perform"),
           lib->Bind(&c.easy_strerror, "curl_easy_strerror"),
           lib->Bind(&c.easy_header, "curl_easy_header"),
           lib->Bind(&c.slist_append, "curl_slist_append"),
           lib->Bind(&c.slist_free_all, "curl_slist_free_all"),
           lib->Bind(&c.getdate, "curl_getdate"),
       }) {
    if (!r) return Fail(r.error());
  }
  // Not thread-safe in every libcurl, hence here, under the static's guard.
  // A failure shows in every curl_easy_init after it, which then fails too.
  global_init(CURL_GLOBAL_DEFAULT);
  return c;
}

}  // namespace

Result<const Curl*> LoadCurl() {
  static const Result<Curl> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  return &*loaded;
}

}  // namespace kelbo::dynlib
