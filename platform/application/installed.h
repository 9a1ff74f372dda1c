#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace platform::application {

// The one object of a stand-in interface installed for the process: the device's, made on first
// use, unless a test installed another. Thread-safe. Keep it in a static that is never destroyed
// (`static auto* slot = new InstalledSlot<T>(...)`), since queue threads may reach it at exit.
template <typename T>
class InstalledSlot {
 public:
  using Factory = std::shared_ptr<T> (*)();
  explicit InstalledSlot(Factory make_device) : make_device_(make_device) {}

  std::shared_ptr<T> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_) current_ = make_device_();
    return current_;
  }
  // Installs `next` (nullptr: the device's, made anew on next use); returns the one before.
  std::shared_ptr<T> Install(std::shared_ptr<T> next) {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(current_, std::move(next));
  }

 private:
  std::mutex mutex_;
  const Factory make_device_;
  std::shared_ptr<T> current_;
};

// Installs a new `Fake` through `Base::Install` while alive and restores the previous object
// after. For tests.
template <typename Fake, typename Base>
class ScopedFake {
 public:
  ScopedFake() : fake_(std::make_shared<Fake>()), previous_(Base::Install(fake_)) {}
  ~ScopedFake() { Base::Install(std::move(previous_)); }
  ScopedFake(const ScopedFake&) = delete;
  ScopedFake& operator=(const ScopedFake&) = delete;

  Fake& fake() { return *fake_; }
  Fake* operator->() { return fake_.get(); }

 private:
  std::shared_ptr<Fake> fake_;
  std::shared_ptr<Base> previous_;
};

}  // namespace platform::application
