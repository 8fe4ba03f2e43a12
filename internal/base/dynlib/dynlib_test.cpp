/*
 * Runs the lazily loaded tables against the real shared libraries, which must therefore be
 * installed. The first test loads each table twice, expects the same pointer and calls some
 * functions through the curl and archive tables. The second uses Library directly to check the
 * error for a missing library and for a missing symbol.
 */
#include <gtest/gtest.h>

#include <string>

#include "dynlib/archive.h"
#include "dynlib/curl.h"
#include "dynlib/library.h"
#include "dynlib/systemd.h"

namespace kelbo::dynlib {
namespace {

TEST(Load, TablesCallTheLibrariesOnceLoaded) {
  Result<const Curl*> curl = LoadCurl();
  ASSERT_TRUE(curl) << curl.error().message();
  EXPECT_EQ(LoadCurl().value(), *curl);  // loaded once
  // Parsing a fixed date needs no handle or network, so a known result shows the pointer reaches
  // the right function.
  EXPECT_EQ((*curl)->getdate("Sun, 06 Nov 1994 08:49:37 GMT", nullptr), 784111777);
  CURL* h = (*curl)->easy_init();
  ASSERT_NE(h, nullptr);
  // Only stores the URL; no transfer is started.
  EXPECT_EQ((*curl)->easy_setopt(h, CURLOPT_URL, "https://example.invalid/"), CURLE_OK);
  (*curl)->easy_cleanup(h);
  EXPECT_STREQ((*curl)->easy_strerror(CURLE_OK), "No error");

  Result<const Archive*> ar = LoadArchive();
  ASSERT_TRUE(ar) << ar.error().message();
  EXPECT_EQ(LoadArchive().value(), *ar);
  struct archive* a = (*ar)->read_new();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ((*ar)->read_support_format_tar(a), ARCHIVE_OK);
  (*ar)->set_error(a, 5, "%s %d", "pet", 5);
  // set_error is variadic, so "%s %d" with "pet" and 5 must come out formatted.
  EXPECT_STREQ((*ar)->error_string(a), "pet 5");
  EXPECT_EQ((*ar)->read_free(a), ARCHIVE_OK);

  Result<const Systemd*> sd = LoadSystemd();
  ASSERT_TRUE(sd) << sd.error().message();
  EXPECT_EQ(LoadSystemd().value(), *sd);
}

TEST(Library, MissingLibraryOrSymbolNamesItAndThePackage) {
  Result<Library> none = Library::Open("libkelbo-nema.so.7", "kelbo-nema");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "libkelbo-nema.so.7: biblioteka nije dostupna (libkelbo-nema.so.7: cannot open shared object file: No "
            "such file or directory); instaliraj paket kelbo-nema");

  Result<Library> curl = Library::Open("libcurl.so.4", "libcurl4");
  ASSERT_TRUE(curl) << curl.error().message();
  void (*f)() = nullptr;
  Result<void> r = curl->Bind(&f, "curl_kelbo_nema");
  ASSERT_FALSE(r);
  const std::string& m = r.error().message();
  // The loader's own text in the parentheses can include a path that differs by system, so only
  // the start, the symbol and the end are compared.
  EXPECT_TRUE(m.starts_with("libcurl.so.4: biblioteka nije dostupna (")) << m;
  EXPECT_NE(m.find("undefined symbol: curl_kelbo_nema"), std::string::npos) << m;
  EXPECT_TRUE(m.ends_with("); instaliraj paket libcurl4")) << m;
  EXPECT_EQ(f, nullptr);
}

}  // namespace
}  // namespace kelbo::dynlib
