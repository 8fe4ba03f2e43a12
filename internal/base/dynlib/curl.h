// libcurl, opened at the first download (feeds, the master client, the
// updater) instead of at every start: the library and the two dozen it
// needs (TLS, Kerberos, LDAP, IDN, HTTP/2, SSH) cost every command of the
// program, the control client and the WHM CGI included, more than the
// command itself.
//
// The table holds the functions the program calls, under their names
// without "curl_"; they are the library's own, called as documented. The
// library is initialised (curl_global_init, CURL_GLOBAL_DEFAULT) by the load.
//
// Thread safety: LoadCurl may be called from any thread; the table is
// immutable.
#pragma once

#include <curl/curl.h>

#include "errs/error.h"

namespace kelbo::dynlib {

struct Curl {
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_perform) easy_perform;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_easy_header) easy_header;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_getdate) getdate;
};

// The table of "libcurl.so.4", loaded by the first call; every later call
// returns the same table, or the same error (Library::Open's).
Result<const Curl*> LoadCurl();

}  // namespace kelbo::dynlib
