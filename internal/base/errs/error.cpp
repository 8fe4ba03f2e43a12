/*
 * Builds Error values: Wrap and Reword copy a cause and change only its message, Join merges
 * several errors, and SysError words an errno through SysText.
 */
#include "errs/error.h"

#include <cerrno>
#include <cstring>

namespace kelbo::errs {

const std::vector<Error>& Error::parts() const {
  // Only Join sets parts_; the static empty vector lets the other errors return a reference that
  // outlives the call.
  static const std::vector<Error> kNone;
  return parts_ ? *parts_ : kNone;
}

Error Wrap(std::string_view context, const Error& cause) {
  Error e = cause;
  e.message_ = fmt::format("{}: {}", context, cause.message_);
  return e;
}

Error Reword(std::string message, const Error& cause) {
  Error e = cause;
  e.message_ = std::move(message);
  return e;
}

Error Join(std::vector<Error> errors) {
  // A lone error keeps its kind and gains no parts, while a real join has parts but no kind of its
  // own.
  if (errors.size() == 1) return std::move(errors.front());
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i].message();
  }
  // The messages were copied above because errors is moved from next.
  Error e(std::move(text));
  e.parts_ = std::make_shared<const std::vector<Error>>(std::move(errors));
  return e;
}

std::string SysText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be buf.
  return strerror_r(err, buf, sizeof buf);
}

Error SysError(std::string_view op, std::string_view path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, SysText(err));
  if (err == ENOENT) return Error(kNotExist, std::move(text));
  return Error(std::move(text));
}

}  // namespace kelbo::errs
