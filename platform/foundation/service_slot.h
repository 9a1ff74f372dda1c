#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace platform::foundation {

// The one object of a stand-in interface that the process uses: the one a test installed, else
// the device's, made on first use. Thread-safe. Keep a slot in a static that is never destroyed
// (`static auto* const slot = new ServiceSlot<T>(...)`), since queue threads may reach it at exit.
template <typename T>
class ServiceSlot {
 public:
  using Factory = std::shared_ptr<T> (*)();
  using Current = bool (*)(const T&);

  // `make_device` makes the device's object (null: there is none, and Get() answers null while
  // nothing is installed); `current`, when given, tells whether the one made earlier still
  // serves, and a new one is made when it does not.
  explicit ServiceSlot(Factory make_device = nullptr, Current current = nullptr)
      : make_device_(make_device), current_(current) {}

  std::shared_ptr<T> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (installed_) return installed_;
    if (make_device_ != nullptr && (!device_ || (current_ != nullptr && !current_(*device_)))) {
      device_ = make_device_();
    }
    return device_;
  }

  // Installs `next` (null: back to the device's); returns the one installed before (null: none).
  std::shared_ptr<T> Install(std::shared_ptr<T> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(installed_, std::move(next));
  }

 private:
  std::mutex mutex_;
  const Factory make_device_;
  const Current current_;
  std::shared_ptr<T> installed_;
  std::shared_ptr<T> device_;
};

// Keeps `object` installed through `install` while alive and puts back the one before after.
// For tests; scopes nest.
template <typename T, std::shared_ptr<T> (*install)(std::shared_ptr<T>)>
class ScopedInstall {
 public:
  explicit ScopedInstall(std::shared_ptr<T> object) : previous_(install(std::move(object))) {}
  ~ScopedInstall() { install(std::move(previous_)); }
  ScopedInstall(const ScopedInstall&) = delete;
  ScopedInstall& operator=(const ScopedInstall&) = delete;

 private:
  std::shared_ptr<T> previous_;
};

// Installs a new `Fake` through `Base::Install` while alive and puts back the one before after.
// For tests; scopes nest.
template <typename Fake, typename Base>
class ScopedFake {
 public:
  ScopedFake() : fake_(std::make_shared<Fake>()), scope_(fake_) {}

  Fake& fake() { return *fake_; }
  Fake* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<Fake> fake_;
  ScopedInstall<Base, &Base::Install> scope_;
};

}  // namespace platform::foundation
