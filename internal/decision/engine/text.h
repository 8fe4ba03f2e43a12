// Text: an immutable string shared by every copy and by every equal text,
// for the members of entries that repeat across a table (the source, the
// rule, the reason): 200,000 entries of one flood hold one copy of each
// text, each entry only a word per member.
//
// Equal texts are one record, so equality of two Texts compares addresses.
// The empty text holds nothing. Copies and destruction are safe from any
// thread; a Text itself is a value, not for concurrent writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errs/error.h"

namespace kelbo::jsonw {
class Writer;
}
namespace kelbo::jsonr {
class Value;
class Path;
}  // namespace kelbo::jsonr

namespace kelbo::engine {

class Text {
 public:
  Text() = default;
  // The one record of s's text, made on first use.
  Text(std::string_view s) : rep_(Intern(s)) {}  // NOLINT: converts like a string
  Text(const std::string& s) : Text(std::string_view(s)) {}  // NOLINT
  Text(const char* s) : Text(std::string_view(s)) {}         // NOLINT
  Text(const Text& o) noexcept : rep_(o.rep_) { Ref(rep_); }
  Text(Text&& o) noexcept : rep_(o.rep_) { o.rep_ = nullptr; }
  Text& operator=(const Text& o) noexcept {
    Ref(o.rep_);
    Unref(rep_);
    rep_ = o.rep_;
    return *this;
  }
  Text& operator=(Text&& o) noexcept {
    if (this != &o) {
      Unref(rep_);
      rep_ = o.rep_;
      o.rep_ = nullptr;
    }
    return *this;
  }
  ~Text() { Unref(rep_); }

  const std::string& str() const;
  operator const std::string&() const { return str(); }  // NOLINT
  operator std::string_view() const { return str(); }    // NOLINT
  std::string_view view() const { return str(); }
  bool empty() const { return rep_ == nullptr; }
  size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }

  friend bool operator==(const Text& a, const Text& b) { return a.rep_ == b.rep_; }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
  friend std::string operator+(const Text& a, const char* b) { return a.str() + b; }
  friend std::string operator+(const Text& a, const std::string& b) { return a.str() + b; }
  friend std::string operator+(const char* a, const Text& b) { return a + b.str(); }
  friend std::string operator+(const std::string& a, const Text& b) { return a + b.str(); }

  // How many distinct texts are held (for tests).
  static size_t Held();

  struct Rep;  // defined where the texts are kept

 private:
  static Rep* Intern(std::string_view s);
  static void Ref(Rep* r) noexcept;
  static void Unref(Rep* r) noexcept;

  Rep* rep_ = nullptr;  // null: the empty text
};

// As a JSON string; read from one with the wording of the other texts of a
// record. IsEmpty is what a record that leaves out its empty members asks
// (found, like the other two, by argument-dependent lookup).
void ToJson(jsonw::Writer& w, const Text& t);
Result<void> DecodeJson(const jsonr::Value& v, const jsonr::Path& path, Text& out);
inline bool IsEmpty(const Text& t) { return t.empty(); }

}  // namespace kelbo::engine

template <>
struct fmt::formatter<kelbo::engine::Text> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const kelbo::engine::Text& t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
