// Error values and Result<T>.
//
// Every fallible operation in kelbo returns a Result<T>: either a value or an
// Error that carries the complete Serbian sentence meant for the operator.
// Where an error crosses a layer, the caller wraps it with a short context
// ("firewall init: <cause>"); the cause's kind stays recognisable through any
// number of wraps, so callers can still ask Is(kind).
//
// Errors are immutable values; copies may be used from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace kelbo::errs {

// A kind names a class of failure that code (not the operator) tests for,
// such as "file does not exist". Kinds are compared by address: declare each
// once, as `inline constexpr Kind kNotFound{"not_found"};`.
struct Kind {
  const char* name;
};

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(const Kind& kind, std::string message)
      : message_(std::move(message)), kind_(&kind) {}

  // The whole sentence, contexts included.
  const std::string& message() const { return message_; }

  // The innermost kind in the wrap chain, or null.
  const Kind* kind() const { return kind_; }
  bool Is(const Kind& kind) const { return kind_ == &kind; }

  // For an error made by Join: the joined errors, in order; else empty.
  const std::vector<Error>& parts() const;

 private:
  friend Error Wrap(std::string_view context, const Error& cause);
  friend Error Reword(std::string message, const Error& cause);
  friend Error Join(std::vector<Error> errors);

  std::string message_;
  const Kind* kind_ = nullptr;
  std::shared_ptr<const std::vector<Error>> parts_;
};

// "context: cause", keeping the cause's kind.
Error Wrap(std::string_view context, const Error& cause);

// message in place of the cause's, keeping the cause's kind: the form of
// Wrap for a context that is a catalogue text holding the cause
// (msg::F(msg::kNeispravnaIzmena, cause.message())).
Error Reword(std::string message, const Error& cause);

// Validation style: the messages joined with single line feeds. Joining one
// error returns it unchanged. Must not be called with an empty list.
Error Join(std::vector<Error> errors);

// An error from a format string: Errorf("neispravan port {}", p).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The text of errno `err` as the C library gives it ("No such file or
// directory"), for wrapping system failures.
std::string SysText(int err);

// Kind of an error caused by a missing file, set by file helpers so callers
// can treat a missing state file as empty state.
inline constexpr Kind kNotExist{"not_exist"};

// Kind of a command line's usage error: the words do not make a command
// (a missing or unknown argument, a flag the command does not take). The
// process ends with exit status 2 for it, as for an unknown command word.
inline constexpr Kind kUsage{"usage"};

// A failed system call on a path, in the platform's words:
// "open /etc/kelbo/kelbo.conf: No such file or directory". ENOENT gives
// kind kNotExist.
Error SysError(std::string_view op, std::string_view path, int err);

}  // namespace kelbo::errs

namespace kelbo {

using errs::Error;
using errs::Errorf;

// Result<T>: a T or an Error. The type itself is [[nodiscard]], so no result
// can be dropped silently.
template <typename T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using tl::expected<T, Error>::expected;
  Result(const tl::expected<T, Error>& e) : tl::expected<T, Error>(e) {}
  Result(tl::expected<T, Error>&& e) : tl::expected<T, Error>(std::move(e)) {}
  Result(Error e) : tl::expected<T, Error>(tl::unexpect, std::move(e)) {}
};

// Turns an Error into the failure side of any Result: `return Fail(err);`.
inline tl::unexpected<Error> Fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

// Success of a Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace kelbo
