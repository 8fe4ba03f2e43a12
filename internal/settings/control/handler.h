// The daemon's side of one command: the Handler the control socket calls
// and the Value it answers with.
//
// A Handler is called concurrently, once per connection, each call on a
// thread of its own, and may run for minutes; it must be safe for
// concurrent calls. A Value is immutable once made; copies share it and may
// be used from any thread.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "control/message.h"
#include "errs/error.h"
#include "jsonw/encode.h"

namespace kelbo::control {

// A command's result: any value jsonw can write (a described record, a
// vector, a parsed JSON value, a type with its own ToJson), or none. It is
// written when the reply is built, so a value that cannot be written (a NaN
// inside it) turns into a failed reply with the writer's error.
class Value {
 public:
  // No value: the reply carries no `data`.
  Value() = default;

  template <typename T>
    requires(!std::same_as<std::remove_cvref_t<T>, Value> && !std::same_as<std::remove_cvref_t<T>, Error>)
  explicit Value(T v) {
    auto p = std::make_shared<const std::remove_cvref_t<T>>(std::move(v));
    type_ = &typeid(std::remove_cvref_t<T>);
    encode_ = [p] { return jsonw::Encode(*p); };
    value_ = std::move(p);
  }

  bool has_value() const { return static_cast<bool>(encode_); }

  // Compact JSON with the wire's escapes, or the writer's error. Only when
  // has_value().
  Result<std::string> Encode() const { return encode_(); }

  // The value itself when it was made from a T, else null: for a reader in
  // this process that wants the record rather than its bytes. Valid as
  // long as a copy of this Value lives.
  template <typename T>
  const T* As() const {
    return type_ != nullptr && *type_ == typeid(T) ? static_cast<const T*>(value_.get()) : nullptr;
  }

 private:
  std::function<Result<std::string>()> encode_;
  std::shared_ptr<const void> value_;
  const std::type_info* type_ = nullptr;
};

// The daemon's command function: a value (or none), or an error whose text
// the requester receives unchanged.
using Handler = std::function<Result<Value>(const Request& request)>;

}  // namespace kelbo::control
