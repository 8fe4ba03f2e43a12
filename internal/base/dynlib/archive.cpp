/*
 * Resolves libarchive's functions at run time into one table shared by the whole process.
 * LoadArchive runs Load once through a function-local static; Load opens the library and binds
 * each symbol. Callers get a pointer to the complete table or the stored error, never a partly
 * filled table.
 */
#include "dynlib/archive.h"

#include "dynlib/library.h"

namespace kelbo::dynlib {
namespace {

Result<Archive> Load() {
  Result<Library> lib = Library::Open("libarchive.so.13", "libarchive13");
  if (!lib) return Fail(lib.error());
  Archive a;
  // The list is built before the loop starts, so every Bind is tried; the error returned is the
  // first in list order.
  for (Result<void> r : {
           lib->Bind(&a.read_new, "archive_read_new"),
           lib->Bind(&a.read_free, "archive_read_free"),
           lib->Bind(&a.read_support_filter_gzip, "archive_read_support_filter_gzip"),
           lib->Bind(&a.read_support_format_raw, "archive_read_support_format_raw"),
           lib->Bind(&a.read_support_format_tar, "archive_read_support_format_tar"),
           lib->Bind(&a.read_support_format_zip_seekable, "archive_read_support_format_zip_seekable"),
           lib->Bind(&a.read_open, "archive_read_open"),
           lib->Bind(&a.read_open_fd, "archive_read_open_fd"),
           lib->Bind(&a.read_next_header, "archive_read_next_header"),
           lib->Bind(&a.read_data_block, "archive_read_data_block"),
           lib->Bind(&a.read_data, "archive_read_data"),
           lib->Bind(&a.filter_count, "archive_filter_count"),
           lib->Bind(&a.filter_code, "archive_filter_code"),
           lib->Bind(&a.error_string, "archive_error_string"),
           lib->Bind(&a.set_error, "archive_set_error"),
           lib->Bind(&a.entry_filetype, "archive_entry_filetype"),
           lib->Bind(&a.entry_hardlink, "archive_entry_hardlink"),
           lib->Bind(&a.entry_pathname, "archive_entry_pathname"),
           lib->Bind(&a.entry_perm, "archive_entry_perm"),
           lib->Bind(&a.entry_sparse_count, "archive_entry_sparse_count"),
       }) {
    if (!r) return Fail(r.error());
  }
  return a;
}

}  // namespace

Result<const Archive*> LoadArchive() {
  // Initialisation of a local static is thread-safe: concurrent first callers wait for one Load. A
  // failure is kept too and not retried.
  static const Result<Archive> loaded = Load();
  if (!loaded) return Fail(loaded.error());
  // Points into the static, so callers must not free it.
  return &*loaded;
}

}  // namespace kelbo::dynlib
