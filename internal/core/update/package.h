// The release package on this server: its names, its safe unpacking and
// the place of its install script.
//
// Stateless functions; any thread may call them, each on paths of its own.
// Errors carry the Serbian sentence the operator sees; nothing logs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "errs/error.h"

namespace kelbo::update {

// The package names in the release directory, tried in this order.
inline constexpr std::array<std::string_view, 2> kPackageNames = {"kelbo.tar.gz", "kelbo.zip"};
// A package may have at most this many bytes...
inline constexpr int64_t kMaxPackage = int64_t{256} << 20;
// ...and the files unpacked from it at most this many in total.
inline constexpr int64_t kMaxUnpacked = int64_t{1} << 30;

// The local extension of a package name: ".zip" for a name ending in
// ".zip" (any case), else ".tar.gz".
std::string PackageExt(std::string_view name);

// The package name in the release directory of a local package file.
std::string_view PackageNameOf(std::string_view local_path);

// An entry name made relative and clean (a leading "./" cut, repeated
// slashes and "." elements gone, "x/.." cancelled); false for an empty
// name, one beginning with "/", holding a backslash, or leaving the target.
bool SafeName(std::string_view name, std::string& cleaned);

// Unpacks the package at path (".zip": zip, else gzip-compressed tar) into
// target, emptied first and made with mode 0700, and returns the directory
// holding "install.sh" (target or one of its subdirectories, the first in
// name order). The archive is only read by libarchive: every file is made
// here, exclusively and without following links, below target, with mode
// (stored & 0755) | 0600, directories with 0755. Links, devices, FIFOs and
// sparse entries are refused, and so are more than max_bytes of files in
// total, counted while copying. A gzip stream is read to its end, so its
// checksum and length are checked.
Result<std::string> Extract(const std::string& path, const std::string& target, int64_t max_bytes = kMaxUnpacked);

}  // namespace kelbo::update
