/*
 * Tells which OWASP CRS version a directory holds and refuses a directory that is not a whole CRS.
 * The version comes from the mark in the setup example; only then is the blocking evaluation rule
 * file looked for, so a missing version is reported before a missing rule file.
 */
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <string_view>

#include "errs/error.h"
#include "files/files.h"
#include "waf/waf.h"
#include "msg/msg.h"

namespace kelbo::waf {
namespace {

// "4.7.0" at the start of s: three dot-separated runs of digits.
std::string VersionAt(std::string_view s) {
  size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return {};
      ++i;
    }
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // An empty run fails the whole version: "4.x" gives an empty string, not "4".
    if (i == start) return {};
  }
  return std::string(s.substr(0, i));
}

}  // namespace

Result<std::string> CRSVersion(const std::string& dir) {
  const std::filesystem::path root(dir);
  Result<std::string> text = files::Read((root / "crs-setup.conf.example").string());
  if (!text && text.error().Is(errs::kNotExist)) {
    // What is missing and what to do, rather than the system's words for it.
    return Fail(errs::Error(errs::kNotExist, msg::F(msg::kCRSNijeNaMestu, dir)));
  }
  if (!text) return Fail(errs::Error(msg::F(msg::kCRSNijePronadjenU, dir, text.error().message())));
  constexpr std::string_view kMark = "OWASP CRS ver.";
  std::string version;
  // Goes on to the next mark until one is followed by a version: "ver.x" and later "ver.3.3.5"
  // give 3.3.5.
  for (size_t at = text->find(kMark); at != std::string::npos && version.empty(); at = text->find(kMark, at + 1)) {
    version = VersionAt(std::string_view(*text).substr(at + kMark.size()));
  }
  if (version.empty()) return Fail(errs::Error(msg::F(msg::kNepoznataVerzijaCRSA, dir)));
  const std::string blocking = (root / "rules" / "REQUEST-949-BLOCKING-EVALUATION.conf").string();
  // Existence is enough; the file is not read.
  struct stat st;
  if (::stat(blocking.c_str(), &st) != 0) {
    return Fail(errs::Wrap("CRS u " + dir + " je nepotpun", errs::SysError("stat", blocking, errno)));
  }
  return version;
}

}  // namespace kelbo::waf
