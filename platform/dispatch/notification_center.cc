/*
 * Keeps name-keyed observer registrations in a mutex-guarded map and fans each post out to them.
 * Post copies the matching entries under the lock, then calls each observer outside it, either
 * inline or through an Async block on its queue. Each registration has a shared atomic flag that
 * RemoveObserver clears, so both paths skip an observer removed after the copy was taken.
 */
#include "platform/dispatch/notification_center.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace platform::dispatch {

struct NotificationCenter::Impl {
  struct Entry {
    std::string name;
    std::shared_ptr<DispatchQueue> queue;
    std::shared_ptr<const Observer> observer;
    // Cleared on removal, so that a delivery still queued is skipped too.
    std::shared_ptr<std::atomic<bool>> registered;
  };

  std::mutex mutex;
  // Tokens start at 1 and only grow, so the map's key order is registration order and a token is
  // never reused.
  Token next_token = 1;
  std::map<Token, Entry> entries;  // in registration order
};

std::shared_ptr<NotificationCenter::Impl> NotificationCenter::MakeImpl() {
  return std::make_shared<Impl>();
}

NotificationCenter& NotificationCenter::Default() {
  static NotificationCenter* const center = new NotificationCenter();
  return *center;
}

NotificationCenter::Token NotificationCenter::AddObserver(std::string name,
                                                          std::shared_ptr<DispatchQueue> queue,
                                                          Observer observer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  Token token = impl_->next_token++;
  impl_->entries.emplace(token, Impl::Entry{std::move(name), std::move(queue),
                                            std::make_shared<const Observer>(std::move(observer)),
                                            std::make_shared<std::atomic<bool>>(true)});
  return token;
}

void NotificationCenter::RemoveObserver(Token token) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  auto it = impl_->entries.find(token);
  if (it == impl_->entries.end()) return;
  it->second.registered->store(false);
  impl_->entries.erase(it);
}

void NotificationCenter::Post(std::string name, nlohmann::json user_info) {
  std::vector<Impl::Entry> matching;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& [token, entry] : impl_->entries) {
      // Entries are copied so that observers run without the mutex held and may themselves add or
      // remove observers.
      if (entry.name == name) matching.push_back(entry);
    }
  }
  if (matching.empty()) return;
  auto notification =
      std::make_shared<const Notification>(Notification{std::move(name), std::move(user_info)});
  for (auto& entry : matching) {
    if (!entry.queue) {
      // The flag matters here too: an earlier observer in this same loop may have removed this
      // one.
      if (entry.registered->load()) (*entry.observer)(*notification);
      continue;
    }
    // The block holds shared pointers to the observer and its flag, so both stay alive until the
    // block runs, even after the entry is erased.
    entry.queue->Async([observer = entry.observer, registered = entry.registered, notification] {
      if (registered->load()) (*observer)(*notification);
    });
  }
}

}  // namespace platform::dispatch
