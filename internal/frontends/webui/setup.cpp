/*
 * Keeps the setup code in a small JSON file and judges it afresh at each use, with no copy in
 * memory. Read turns the file into a Stored, and both Ensure and Check go by its valid flag, so an
 * unreadable, malformed or expired file counts as no code. Ensure then writes a new one, while
 * Check just answers false. RandomToken also serves Sessions::Create.
 */
#include "webui/setup.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <boost/describe/class.hpp>

#include "files/files.h"
#include "jsonr/decode.h"
#include "jsonw/encode.h"
#include "webui/b64.h"

namespace kelbo::webui {
namespace {

struct TokenFile {
  std::string token;
  timex::Time created;
};
BOOST_DESCRIBE_STRUCT(TokenFile, (), (token, created))

// As written: the time in UTC.
struct TokenText {
  std::string token;
  std::string created;
};
BOOST_DESCRIBE_STRUCT(TokenText, (), (token, created))

}  // namespace

Result<std::string> RandomToken() {
  auto b = RandomBytes(32);
  if (!b) return Fail(b.error());
  return B64Url(*b);
}

SetupToken::Stored SetupToken::Read() const {
  Stored out;
  // A code in a file someone else could have written or read is no code:
  // Ensure replaces it with a new one of the program's own.
  auto text = files::ReadOwn(path_);
  if (!text) return out;
  auto tree = jsonr::ReadWhole(*text);
  if (!tree) return out;
  auto f = jsonr::Decode<TokenFile>(tree->root());
  if (!f) return out;
  out.token = f->token;
  out.created = f->created;
  const auto age = timex::Time::Now().Sub(f->created);
  // The end is exclusive: with a ttl of seven days, a code exactly seven days old is no longer
  // valid. The early returns above leave valid false.
  out.valid = out.token.size() >= 32 && !f->created.IsZero() && age < ttl_;
  return out;
}

Result<SetupToken::Code> SetupToken::Ensure() const {
  const Stored s = Read();
  if (s.valid) return Code{s.token, s.created.Add(ttl_)};
  auto token = RandomToken();
  if (!token) return Fail(token.error());
  const TokenFile f{*token, timex::Time::FromUnixNanos(timex::Time::Now().UnixNanos())};
  auto text = jsonw::Encode(TokenText{f.token, timex::FormatRFC3339UTC(f.created)});
  if (!text) return Fail(text.error());
  const size_t slash = path_.rfind('/');
  // A bare file name or one directly under the root has no directory to make.
  if (slash != std::string::npos && slash > 0) {
    Result<void> d = files::EnsureOwnDir(path_.substr(0, slash), 0700);
    if (!d) return Fail(d.error());
  }
  Result<void> w = files::WriteAtomic(path_, *text, {.mode = 0600, .temp_path = path_ + ".tmp"});
  if (!w) return Fail(w.error());
  return Code{f.token, f.created.Add(ttl_)};
}

bool SetupToken::Check(std::string_view code) const {
  const Stored s = Read();
  // Equal lengths are a precondition of the comparison below, which reads code.size() bytes from
  // both buffers.
  if (!s.valid || code.empty() || code.size() != s.token.size()) return false;
  return CRYPTO_memcmp(code.data(), s.token.data(), code.size()) == 0;
}

void SetupToken::Remove() const { (void)::unlink(path_.c_str()); }

}  // namespace kelbo::webui
