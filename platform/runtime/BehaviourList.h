// The behaviours an agent owns, in the order they were added.
//
// Nearly every agent has one or two, so those are held in place, inside the
// agent, in 16 bytes; only an agent with a third takes an allocation: its
// second slot then points to a vector of the second and later ones (marked
// by the pointer's low bit, free since both kinds of object are aligned).
// Removing one keeps the others in order.
//
// Threading: owner only, as the agent's other runtime state.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vemo/core/behaviours/Behaviour.h"

namespace vemo::runtime::detail {

class BehaviourList {
 public:
  using Behaviour = core::behaviours::Behaviour;

  BehaviourList() noexcept = default;
  ~BehaviourList() {
    for (Behaviour* b : *this) delete b;
    delete more();
  }
  BehaviourList(const BehaviourList&) = delete;
  BehaviourList& operator=(const BehaviourList&) = delete;

  std::size_t size() const noexcept {
    if (first_ == nullptr) return 0;
    if (rest_ == 0) return 1;
    return 1 + (more() != nullptr ? more()->size() : 1);
  }
  bool empty() const noexcept { return first_ == nullptr; }
  Behaviour* operator[](std::size_t i) const noexcept {
    if (i == 0) return first_;
    if (auto* m = more()) return (*m)[i - 1];
    return second();
  }

  // Takes `b` (not null) as the newest.
  void push_back(std::unique_ptr<Behaviour> b) {
    if (first_ == nullptr) {
      first_ = b.release();
    } else if (rest_ == 0) {
      rest_ = reinterpret_cast<std::uintptr_t>(b.release());
    } else if (auto* m = more()) {
      m->push_back(nullptr);  // may throw: `b` is still owned
      m->back() = b.release();
    } else {
      auto m2 = std::make_unique<std::vector<Behaviour*>>();
      m2->reserve(4);
      m2->push_back(second());
      m2->push_back(b.release());  // the room is reserved
      rest_ = reinterpret_cast<std::uintptr_t>(m2.release()) | kMore;
    }
  }

  // Destroys `b` if it is one of these; the later ones move down by one.
  void erase(const Behaviour* b) noexcept {
    if (b == nullptr || first_ == nullptr) return;
    if (auto* m = more()) {
      if (b == first_) {
        first_ = m->front();
        m->erase(m->begin());
      } else {
        const auto it = std::find(m->begin(), m->end(), b);
        if (it == m->end()) return;
        m->erase(it);
      }
      if (m->size() == 1) {
        rest_ = reinterpret_cast<std::uintptr_t>(m->front());
        delete m;
      }
    } else if (b == first_) {
      first_ = second();
      rest_ = 0;
    } else if (b == second()) {
      rest_ = 0;
    } else {
      return;
    }
    delete b;
  }

  class Iterator {
   public:
    Iterator(const BehaviourList* list, std::size_t i) noexcept : list_(list), i_(i) {}
    Behaviour* operator*() const noexcept { return (*list_)[i_]; }
    Iterator& operator++() noexcept {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const noexcept { return i_ != other.i_; }

   private:
    const BehaviourList* list_;
    std::size_t i_;
  };
  Iterator begin() const noexcept { return {this, 0}; }
  Iterator end() const noexcept { return {this, size()}; }

 private:
  static constexpr std::uintptr_t kMore = 1;
  std::vector<Behaviour*>* more() const noexcept {
    return (rest_ & kMore) != 0 ? reinterpret_cast<std::vector<Behaviour*>*>(rest_ & ~kMore)
                                : nullptr;
  }
  Behaviour* second() const noexcept { return reinterpret_cast<Behaviour*>(rest_); }

  Behaviour* first_ = nullptr;
  std::uintptr_t rest_ = 0;  // the second, or kMore | the vector of the second and later
};

}  // namespace vemo::runtime::detail
