#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::bluetooth {

// Peripheral identifier to `Value`, keeping about `capacity` entries in the order of their last
// use. Put and Use make an entry the most recently used; when a Put takes the map past its
// capacity, the least recently used entries go, except those that the caller's `keep` says are
// still in use: those count as just used and stay. A map whose entries are all in use thus grows
// with what its users hold rather than drop one of them. Not thread-safe: its owner guards it.
template <typename Value>
class LruMap {
 public:
  explicit LruMap(size_t capacity) : capacity_(capacity) {}

  size_t size() const { return index_.size(); }

  // The value under `key`, now the most recently used; nullptr when there is none.
  Value* Use(const std::string& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    entries_.splice(entries_.end(), entries_, it->second);
    return &it->second->second;
  }

  // Adds or replaces `key`'s value as the most recently used, then drops the least recently used
  // entries past the capacity for which `keep(value)` is false. Never drops this entry.
  template <typename Keep>
  Value& Put(const std::string& key, Value value, Keep keep) {
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      entries_.splice(entries_.end(), entries_, it->second);
      return it->second->second;
    }
    entries_.emplace_back(key, std::move(value));
    auto newest = std::prev(entries_.end());
    try {
      index_.emplace(key, newest);
    } catch (...) {
      entries_.pop_back();  // no entry outside the index, whatever the index could not take
      throw;
    }
    Trim(keep, newest);
    return newest->second;
  }

  // Every entry, least recently used first.
  template <typename Visit>
  void ForEach(Visit visit) const {
    for (const auto& [key, value] : entries_) visit(key, value);
  }

 private:
  using Entries = std::list<std::pair<std::string, Value>>;

  // The entries in use that one trim moves past before it gives up, so that a Put stays cheap
  // when most entries are in use; the next Put looks at the ones after them.
  static constexpr size_t kMaxKeptPerTrim = 16;

  template <typename Keep>
  void Trim(Keep& keep, typename Entries::iterator newest) {
    size_t kept = 0;
    while (entries_.size() > capacity_ && kept < kMaxKeptPerTrim) {
      auto oldest = entries_.begin();
      if (oldest == newest) return;
      if (keep(oldest->second)) {
        entries_.splice(entries_.end(), entries_, oldest);
        ++kept;
        continue;
      }
      index_.erase(oldest->first);
      entries_.erase(oldest);
    }
  }

  const size_t capacity_;
  Entries entries_;  // least recently used first
  std::unordered_map<std::string, typename Entries::iterator> index_;
};

}  // namespace platform::bluetooth
