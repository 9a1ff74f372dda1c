#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform::foundation {

// Why a call failed: a code its caller may branch on (each interface documents its codes) and a
// message for logs and for the script.
struct Error {
  int code = 0;
  std::string message;
  bool operator==(const Error&) const = default;
};

// What a fallible call returns: its value, or the error that kept it from one. `Result<void>`
// carries no value. Reading the value of an error, or the error of a value, is a programming
// fault and terminates.
template <typename T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::decay_t<T>, Error>, "a Result's value cannot be an Error");

 public:
  using value_type = T;

  // NOLINTBEGIN(google-explicit-constructor): a value or an Error converts, so that a function
  // returns either as it stands.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}
  // NOLINTEND(google-explicit-constructor)

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return *Checked<0>(&state_); }
  const T& value() const& { return *Checked<0>(&state_); }
  T&& value() && { return std::move(*Checked<0>(&state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return *Checked<1>(&state_); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  template <size_t kIndex, typename State>
  static auto Checked(State* state) {
    auto* side = std::get_if<kIndex>(state);
    if (side == nullptr) std::terminate();
    return side;
  }

  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error)
      : error_(std::move(error)), ok_(false) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const {
    if (ok_) std::terminate();
    return error_;
  }

 private:
  Error error_;
  bool ok_ = true;
};

// The success of a `Result<void>`, for `return Ok();`.
inline Result<void> Ok() { return {}; }

}  // namespace platform::foundation
