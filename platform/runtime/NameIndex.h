// The platform's agent names in sorted order, for listing them page by page
// without sorting a million names per request. Built once from the
// directory (`SortedNames::build`, off the agents' threads); names added
// later go to a small side set, which is merged into the sorted list once
// it grows. Removed names stay until a merge drops them: the lister checks
// each name against the directory anyway.
//
// Thread-safe: `added` from any thread that registers an agent; `page`
// from any thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::runtime::detail {

// Names kept compactly: their bytes one after the other, and where each
// starts and ends, in name order. Some 15 bytes a name of 7 characters.
class SortedNames {
 public:
  // From `each(f)`, which calls `f(name)` once for every name (no
  // duplicates).
  template <class Each>
  static SortedNames build(std::size_t expected, Each&& each);
  // The union of `a` and `b` (sorted, no duplicates), less `drop(name)`.
  template <class B, class Drop>
  static SortedNames merge(const SortedNames& a, const B& b, Drop&& drop);

  std::size_t size() const noexcept { return spans_.size(); }
  std::string_view operator[](std::size_t i) const noexcept {
    return {bytes_.data() + spans_[i].offset, spans_[i].length};
  }
  // The first index whose name is not less than `name` (upper: greater).
  std::size_t lowerBound(std::string_view name) const;
  std::size_t upperBound(std::string_view name) const;

 private:
  template <typename Pred>
  std::size_t partitionPoint(Pred goesRight) const;
  struct Span {
    std::uint32_t offset;
    std::uint32_t length;
  };
  void append(std::string_view name) {
    spans_.push_back(
        {static_cast<std::uint32_t>(bytes_.size()), static_cast<std::uint32_t>(name.size())});
    bytes_.append(name);
  }
  std::string bytes_;
  std::vector<Span> spans_;
};

class NameIndex {
 public:
  void added(std::string_view name) {
    std::lock_guard lock(mutex_);
    recent_.emplace(name);
  }
  // The names found by walking the directory once; names added meanwhile
  // may be in both, which `page` tolerates. Of two walks made at once, the
  // first to end is kept.
  void setSorted(SortedNames names) {
    std::lock_guard lock(mutex_);
    if (built_.load(std::memory_order_relaxed)) return;
    sorted_ = std::move(names);
    built_.store(true, std::memory_order_release);
  }
  bool built() const noexcept { return built_.load(std::memory_order_acquire); }

  // Calls `take(name)` for names starting with `prefix` after `after`, in
  // order, until it returns false. `exists(name)` tells names still in the
  // directory from removed ones, which a merge drops.
  template <class F, class Exists>
  void page(std::string_view prefix, std::string_view after, F&& take, Exists&& exists) {
    std::lock_guard lock(mutex_);
    if (recent_.size() > 1024 && recent_.size() * 8 > sorted_.size()) {
      sorted_ =
          SortedNames::merge(sorted_, recent_, [&](std::string_view n) { return !exists(n); });
      recent_.clear();
    }
    const std::string_view from = after.empty() || after < prefix ? prefix : after;
    const bool strict = !after.empty() && from == after;
    std::size_t a = strict ? sorted_.upperBound(from) : sorted_.lowerBound(from);
    auto b = strict ? recent_.upper_bound(from) : recent_.lower_bound(from);
    std::string_view last;  // in sorted_ or recent_, which stay as they are meanwhile
    bool any = false;
    for (;;) {
      const bool haveA = a < sorted_.size();
      const bool haveB = b != recent_.end();
      if (!haveA && !haveB) return;
      const bool pickA = haveA && (!haveB || sorted_[a] <= std::string_view(*b));
      const std::string_view name = pickA ? sorted_[a] : std::string_view(*b);
      if (pickA) {
        ++a;
      } else {
        ++b;
      }
      if (name.substr(0, prefix.size()) != prefix) return;
      if (any && name == last) continue;
      any = true;
      last = name;
      if (!take(name)) return;
    }
  }

 private:
  std::mutex mutex_;
  std::atomic<bool> built_{false};
  SortedNames sorted_;
  std::set<std::string, std::less<>> recent_;
};

template <class Each>
SortedNames SortedNames::build(std::size_t expected, Each&& each) {
  // Sorted by the first eight bytes as a number first: most comparisons
  // are settled without reading the names.
  struct Keyed {
    std::uint64_t key;
    Span span;
  };
  SortedNames raw;
  std::vector<Keyed> keyed;
  keyed.reserve(expected);
  raw.bytes_.reserve(expected * 8);
  each([&](std::string_view name) {
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 8; ++i) {
      key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0U);
    }
    keyed.push_back(
        {key,
         {static_cast<std::uint32_t>(raw.bytes_.size()), static_cast<std::uint32_t>(name.size())}});
    raw.bytes_.append(name);
  });
  const auto text = [&raw](const Span& s) {
    return std::string_view(raw.bytes_.data() + s.offset, s.length);
  };
  std::sort(keyed.begin(), keyed.end(), [&](const Keyed& x, const Keyed& y) {
    if (x.key != y.key) return x.key < y.key;
    return text(x.span) < text(y.span);
  });
  raw.spans_.reserve(keyed.size());
  for (const auto& k : keyed) raw.spans_.push_back(k.span);
  raw.bytes_.shrink_to_fit();
  return raw;
}

template <class B, class Drop>
SortedNames SortedNames::merge(const SortedNames& a, const B& b, Drop&& drop) {
  SortedNames out;
  out.spans_.reserve(a.size() + b.size());
  out.bytes_.reserve(a.bytes_.size());
  std::size_t i = 0;
  auto j = b.begin();
  while (i < a.size() || j != b.end()) {
    std::string_view name;
    if (j == b.end() || (i < a.size() && a[i] < std::string_view(*j))) {
      name = a[i++];
    } else if (i < a.size() && a[i] == std::string_view(*j)) {
      name = a[i++];
      ++j;
    } else {
      name = *j++;
    }
    if (!drop(name)) out.append(name);
  }
  return out;
}

// The first position whose name `goesRight` is false for, all those before
// it being true (names are sorted, so the test splits them in two).
template <typename Pred>
std::size_t SortedNames::partitionPoint(Pred goesRight) const {
  std::size_t lo = 0;
  std::size_t hi = size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (goesRight((*this)[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

inline std::size_t SortedNames::lowerBound(std::string_view name) const {
  return partitionPoint([name](std::string_view at) { return at < name; });
}

inline std::size_t SortedNames::upperBound(std::string_view name) const {
  return partitionPoint([name](std::string_view at) { return !(name < at); });
}

}  // namespace vemo::runtime::detail
