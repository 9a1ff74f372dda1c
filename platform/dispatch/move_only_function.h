#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace platform::dispatch {

template <typename Signature>
class MoveOnlyFunction;

namespace internal {

template <typename T>
struct IsStdFunction : std::false_type {};
template <typename Signature>
struct IsStdFunction<std::function<Signature>> : std::true_type {};
template <typename Signature>
struct IsStdFunction<MoveOnlyFunction<Signature>> : std::true_type {};

// Callables that may be empty: null pointers and empty function objects make an empty
// MoveOnlyFunction, as they make an empty std::function.
template <typename F>
bool IsNullCallable(const F& f) {
  if constexpr (std::is_pointer_v<F> || std::is_member_pointer_v<F> || IsStdFunction<F>::value) {
    return !f;
  } else {
    return false;
  }
}

}  // namespace internal

// A type-erased callable like std::function that only needs its target to be movable, so it can
// carry a lambda that captures a Completion or a unique_ptr. It cannot be copied. Calling an
// empty one is undefined; test with operator bool first.
template <typename R, typename... Args>
class MoveOnlyFunction<R(Args...)> {
 public:
  MoveOnlyFunction() noexcept = default;
  MoveOnlyFunction(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  template <typename F, typename D = std::decay_t<F>,
            typename = std::enable_if_t<!std::is_same_v<D, MoveOnlyFunction> &&
                                        std::is_invocable_r_v<R, D&, Args...>>>
  MoveOnlyFunction(F&& f) {  // NOLINT(google-explicit-constructor)
    if (internal::IsNullCallable<D>(f)) return;
    target_ = std::make_unique<Target<D>>(std::forward<F>(f));
  }

  MoveOnlyFunction(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction& operator=(MoveOnlyFunction&&) noexcept = default;
  MoveOnlyFunction(const MoveOnlyFunction&) = delete;
  MoveOnlyFunction& operator=(const MoveOnlyFunction&) = delete;

  // Calling does not consume the target; a function may be called any number of times.
  R operator()(Args... args) const { return target_->Invoke(std::forward<Args>(args)...); }

  explicit operator bool() const noexcept { return target_ != nullptr; }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual R Invoke(Args&&... args) = 0;
  };
  template <typename F>
  struct Target final : Base {
    template <typename G>
    explicit Target(G&& g) : f(std::forward<G>(g)) {}
    R Invoke(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
    F f;
  };

  std::unique_ptr<Base> target_;
};

}  // namespace platform::dispatch
