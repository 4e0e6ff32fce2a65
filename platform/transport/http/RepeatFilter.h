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
  explicit RepeatFilter(std::size_t capacity = std::size_t{1} << 14) : capacity_(capacity) {}
  RepeatFilter(const RepeatFilter&) = delete;
  RepeatFilter& operator=(const RepeatFilter&) = delete;

  // True unless the message `id` from `sender` is among those kept; keeps it.
  bool firstTime(std::string_view sender, std::string_view id) {
    // The sender's length first, so that no two pairs make one key.
    std::string key = std::to_string(sender.size());
    key.append(1, ':').append(sender).append(id);
    if (seen_.count(key) != 0) return false;
    if (order_.size() >= capacity_) {
      seen_.erase(order_.front());
      order_.pop_front();
    }
    // Elements of a deque stay put as it grows and shrinks at its ends.
    order_.push_back(std::move(key));
    seen_.insert(order_.back());
    return true;
  }

 private:
  std::size_t capacity_;
  std::deque<std::string> order_;
  std::unordered_set<std::string_view> seen_;
};

}  // namespace vemo::transport::http
