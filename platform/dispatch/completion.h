#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/dispatch/move_only_function.h"

namespace platform::dispatch {

namespace internal {
// Logs "[dispatch] defect: completion "<name>" <what>" and, in debug builds (no NDEBUG, which
// includes the sanitizer builds), aborts.
void CompletionDefect(const std::string& name, const char* what);
// Memory ran out in this process (ReportOutOfMemory): from then on a completion's fault is the
// shortage's doing, not its holder's, and is neither logged nor aborted on.
void NoteMemoryRanOut();
void CompletionArmed();
void CompletionSettled();
}  // namespace internal

// Completions made and neither called nor destroyed yet, in the whole process. Test fixtures
// check that it is back to where it was when a test ends.
size_t OutstandingCompletions();

template <typename Signature>
class Completion;

// A handler that must be called exactly once: the answer of an asynchronous operation, usually
// called on another queue than the one that asked. It can be moved, not copied.
//
// Calling it twice, or destroying it without calling it, is a defect of the code that held it:
// the defect is logged with the completion's name, and debug builds abort on it; not so when it
// is destroyed as an exception unwinds its holder, or once memory has run out in the process
// (ReportOutOfMemory): the work that would have called it was cut short by the shortage. In release
// builds a second call does nothing. An empty completion (default-made, made from nullptr or an
// empty function, or moved from) is inert: it may be destroyed without being called, but calling
// it is a defect too.
//
// Calling releases the wrapped callable (and what it captured) before it returns, so the
// callable may destroy the object that held the completion.
template <typename... Args>
class Completion<void(Args...)> {
 public:
  Completion() noexcept = default;
  Completion(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)

  // Unnamed until the operation that receives it names it (set_name).
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Completion> &&
                                                    std::is_invocable_v<std::decay_t<F>&, Args...>>>
  Completion(F&& f)  // NOLINT(google-explicit-constructor)
      : Completion(std::string(), std::forward<F>(f)) {}

  template <typename F, typename = std::enable_if_t<std::is_invocable_v<std::decay_t<F>&, Args...>>>
  Completion(std::string name, F&& f) : function_(std::forward<F>(f)), name_(std::move(name)) {
    if (function_) {
      armed_ = true;
      internal::CompletionArmed();
    }
  }

  Completion(Completion&& other) noexcept
      : function_(std::move(other.function_)),
        name_(std::move(other.name_)),
        armed_(std::exchange(other.armed_, false)),
        called_(std::exchange(other.called_, false)) {}

  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      Drop();
      function_ = std::move(other.function_);
      name_ = std::move(other.name_);
      armed_ = std::exchange(other.armed_, false);
      called_ = std::exchange(other.called_, false);
    }
    return *this;
  }

  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  ~Completion() { Drop(); }

  void operator()(Args... args) {
    if (!armed_) {
      internal::CompletionDefect(name_, called_ ? "called twice" : "called while empty");
      return;
    }
    armed_ = false;
    called_ = true;
    internal::CompletionSettled();
    // Whatever the callable does to the holder of this completion, it runs from a local.
    MoveOnlyFunction<void(Args...)> function = std::move(function_);
    function(std::forward<Args>(args)...);
  }

  // True while it waits to be called.
  explicit operator bool() const noexcept { return armed_; }

  const std::string& name() const noexcept { return name_; }
  // Names it for the log lines about it, e.g. "KeychainAccessHelper.retrieveItemString".
  void set_name(std::string name) { name_ = std::move(name); }

 private:
  void Drop() noexcept {
    if (!armed_) return;
    armed_ = false;
    internal::CompletionSettled();
    // Dropped as an exception unwinds its holder: memory ran out in the block that held it (no
    // other exception crosses a block), which is reported where the block started.
    if (std::uncaught_exceptions() > 0) return;
    internal::CompletionDefect(name_, "dropped uncalled");
  }

  MoveOnlyFunction<void(Args...)> function_;
  std::string name_;
  bool armed_ = false;   // holds a callable that has not been called
  bool called_ = false;  // was called (a later call is the defect "called twice")
};

}  // namespace platform::dispatch
