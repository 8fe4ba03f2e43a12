// libarchive, opened at the first gzip file (day statistics' refill,
// replay, probe) or release package instead of at every start: the library
// and the compression libraries it needs cost every command of the
// program, the control client and the WHM CGI included.
//
// The table holds the functions the program calls, under their names
// without "archive_"; they are the library's own, called as documented.
//
// Thread safety: LoadArchive may be called from any thread; the table is
// immutable.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include "errs/error.h"

namespace kelbo::dynlib {

struct Archive {
  decltype(&::archive_read_new) read_new;
  decltype(&::archive_read_free) read_free;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip;
  decltype(&::archive_read_support_format_raw) read_support_format_raw;
  decltype(&::archive_read_support_format_tar) read_support_format_tar;
  decltype(&::archive_read_support_format_zip_seekable) read_support_format_zip_seekable;
  decltype(&::archive_read_open) read_open;
  decltype(&::archive_read_open_fd) read_open_fd;
  decltype(&::archive_read_next_header) read_next_header;
  decltype(&::archive_read_data_block) read_data_block;
  decltype(&::archive_read_data) read_data;
  decltype(&::archive_filter_count) filter_count;
  decltype(&::archive_filter_code) filter_code;
  decltype(&::archive_error_string) error_string;
  decltype(&::archive_set_error) set_error;
  decltype(&::archive_entry_filetype) entry_filetype;
  decltype(&::archive_entry_hardlink) entry_hardlink;
  decltype(&::archive_entry_pathname) entry_pathname;
  decltype(&::archive_entry_perm) entry_perm;
  decltype(&::archive_entry_sparse_count) entry_sparse_count;
};

// The table of "libarchive.so.13", loaded by the first call; every later
// call returns the same table, or the same error (Library::Open's).
Result<const Archive*> LoadArchive();

}  // namespace kelbo::dynlib
