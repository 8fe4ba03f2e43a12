// Whether 32 raw bytes are an Ed25519 public key that a signature can be
// checked against: the canonical encoding of a point of the curve that is
// not of small order. A key of small order (the all-zero "placeholder" is
// one) lets one fixed signature verify for many messages, so no release
// may be trusted through it.
//
// Pure function; any thread.
#pragma once

#include <string_view>

namespace kelbo::config {

bool UsableEd25519Key(std::string_view raw);

}  // namespace kelbo::config
