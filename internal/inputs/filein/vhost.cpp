/*
 * Cuts known endings off a file's base name by narrowing one string_view step by step, and copies
 * only what remains into the result.
 */
#include "filein/vhost.h"

#include <re2/re2.h>

namespace kelbo::filein {
namespace {

const RE2& ArchiveSuffix() {
  static const RE2 re("-(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-[0-9]{4}$");
  return re;
}

void TrimSuffix(std::string_view* s, std::string_view suffix) {
  if (s->ends_with(suffix)) s->remove_suffix(suffix.size());
}

}  // namespace

std::string VhostFromName(std::string_view base) {
  TrimSuffix(&base, ".gz");
  const re2::StringPiece text(base.data(), base.size());
  re2::StringPiece m;
  // The match starts at the leading hyphen, so the cut takes the hyphen too.
  if (ArchiveSuffix().Match(text, 0, text.size(), RE2::UNANCHORED, &m, 1)) {
    base = base.substr(0, static_cast<size_t>(m.data() - text.data()));
  }
  TrimSuffix(&base, "-ssl_log");
  TrimSuffix(&base, ".log");
  return std::string(base);
}

}  // namespace kelbo::filein
