// The ids of the messages taken lately, each with its sender's URL, so that
// a message sent again (the sender's retry after its connection failed
// before the answer came) is recognised and not delivered twice. Keeps the
// last `capacity` ids: memory stays bounded.
//
// Not thread-safe: used on the transport's I/O thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vemo::transport::http {

class RepeatFilter {
 public:
  explicit RepeatFilter(std::size_t capacity = std::size_t{1} << 14)
      : capacity_(capacity == 0 ? 1 : capacity) {}
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

  // True unless the message `id` from `sender` is among those kept; keeps it.
  bool firstTime(std::string_view sender, std::string_view id) {
    // The sender's length first, so that no two pairs make one key. Built
    // in storage that is reused, as are the keys' once all are in use.
    key_.clear();
    key_.append(std::to_string(sender.size())).append(1, ':').append(sender).append(id);
    if (seen_.count(key_) != 0) return false;
    if (order_.size() < capacity_) {
      // Elements of a deque stay put as it grows at its end.
      order_.push_back(key_);
      seen_.insert(order_.back());
      return true;
    }
    std::string& oldest = order_[next_];
    seen_.erase(oldest);
    oldest.swap(key_);
    seen_.insert(oldest);
    next_ = (next_ + 1) % capacity_;
    return true;
  }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;  // the keys kept; once full, a ring
  std::size_t next_ = 0;           // of a full ring, the oldest
  std::unordered_set<std::string_view> seen_;
  std::string key_;
};

}  // namespace vemo::transport::http
