// The one-time setup code that makes the first panel account: a small
// file {"token", "created"} (mode 0600) valid for seven days, printed by
// `kelbo setup-link` and removed as soon as an account exists.
//
// Thread safety: the methods may be called from any thread; the file is
// replaced whole by rename, so a reader sees the old or the new code.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errs/error.h"
#include "timex/time.h"

namespace kelbo::webui {

// 32 random bytes as unpadded base64url (43 characters); an error only
// when the random source fails.
[[nodiscard]] Result<std::string> RandomToken();

class SetupToken {
 public:
  // ttl zero or negative: seven days.
  explicit SetupToken(std::string path, std::chrono::seconds ttl = std::chrono::seconds(0))
      : path_(std::move(path)), ttl_(ttl.count() > 0 ? ttl : std::chrono::hours(24 * 7)) {}

  const std::string& path() const { return path_; }

  struct Code {
    std::string token;
    timex::Time expires;
  };
  // The valid code, or a new one written to the file (its directory made
  // 0700 when missing).
  [[nodiscard]] Result<Code> Ensure() const;
  // Whether code is the valid one (constant time over its bytes).
  bool Check(std::string_view code) const;
  // Deletes the file; errors are ignored.
  void Remove() const;

 private:
  struct Stored {
    std::string token;
    timex::Time created;
    bool valid = false;
  };
  Stored Read() const;

  const std::string path_;
  const std::chrono::seconds ttl_;
};

}  // namespace kelbo::webui
