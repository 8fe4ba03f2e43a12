// msg: the program's Serbian texts that may reach the control panel, as
// constants made from the rows of texts.def (where each is written once,
// with its English), and the one function that formats them. Code that
// emits one of these texts names its constant and never writes the text
// again: the English table (internal/frontends/i18n) is made from the same rows.
//
// Thread safety: constants and pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace kelbo::msg {

// One argument of F: a text or a whole number.
class Arg {
 public:
  Arg(std::string_view s) : text_(s) {}  // NOLINT: implicit by design
  Arg(const std::string& s) : text_(s) {}
  Arg(const char* s) : text_(s) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Arg(I v) : is_int_(true), negative_(v < 0), magnitude_(Magnitude(v)) {}

  bool is_int() const { return is_int_; }
  std::string_view text() const { return text_; }
  bool negative() const { return negative_; }
  std::uint64_t magnitude() const { return magnitude_; }

 private:
  template <std::integral I>
  static std::uint64_t Magnitude(I v) {
    if constexpr (std::is_signed_v<I>) {
      return v < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  std::string_view text_;
  bool is_int_ = false;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
};

// Fills the verbs of format with args in order: %s the text (a number in
// decimal), %d a number (a text as it is), %q the text quoted by
// quote::Quote, %v as %s, %x lower-case hexadecimal (of a text's bytes);
// flags "-" and "0" and a width pad the result, "%%" prints "%". A verb
// without an argument prints "%!s(MISSING)" as Go's fmt does, so a wrong
// count shows in the message instead of crashing.
std::string Format(std::string_view format, std::initializer_list<Arg> args);

template <typename... A>
std::string F(std::string_view format, const A&... args) {
  return Format(format, {Arg(args)...});
}

// Every text of texts.def, in its rows' order.
std::span<const std::string_view> All();

#define KELBO_TEXT(name, sr, en) inline constexpr std::string_view name = sr;
#include "msg/texts.def"

}  // namespace kelbo::msg
