// The package's signature: beside the package in the release directory
// lies its name plus ".sig", one line holding the base64 of the 64-byte
// Ed25519 signature over the package's bytes. The keys are the
// configuration's update.public_keys, each the base64 of a raw 32-byte
// public key; any of them may match.
//
// Stateless; any thread may call these.
#pragma once

#include <string>
#include <vector>

#include "errs/error.h"
#include "update/source.h"
#include "msg/msg.h"

namespace kelbo::update {

// The signature file is read with this cap.
inline constexpr size_t kMaxSignature = 4096;

// Without a key no package can be checked, so none is installed.
inline constexpr std::string_view kNoKeys = msg::kNemaKljucevaZaProveru;

// Fetches the signature of the package in the release directory (package
// is its name there, "kelbo.tar.gz" or "kelbo.zip") and checks it over the
// local file at path, read through a mapping. An error when there are no
// keys, no signature, a malformed one or one that no key matches.
Result<void> VerifyPackage(const Context& ctx, const Source& src, std::string_view package, const std::string& path,
                           const std::vector<std::string>& keys);

// Checks a signature over data against the keys (both base64 as above);
// the errors of VerifyPackage after the signature's fetch.
Result<void> VerifySignature(std::string_view data, std::string_view signature_b64, const std::string& sig_name,
                             const std::vector<std::string>& keys);

}  // namespace kelbo::update
