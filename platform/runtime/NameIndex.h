// The platform's agent names in sorted order, for listing them page by page
// without sorting a million names per request. Built once from the
// directory on first use; names added later go to a small side set, which
// is merged into the sorted list once it grows. Removed names stay until a
// rebuild: the lister checks each name against the directory anyway.
//
// Thread-safe: `added` from any thread that registers an agent; `page`
// from any thread.
#pragma once

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::runtime::detail {

class NameIndex {
 public:
  void added(std::string_view name) {
    std::lock_guard lock(mutex_);
    recent_.emplace(name);
  }
  // Sorted names (no duplicates), given once while the directory is
  // walked; names added meanwhile may be in both, which `page` tolerates.
  void setSorted(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    sorted_ = std::move(names);
  }

  // Calls `take(name)` for names starting with `prefix` after `after`, in
  // order, until it returns false.
  template <class F>
  void page(std::string_view prefix, std::string_view after, F&& take) {
    std::lock_guard lock(mutex_);
    if (recent_.size() > 1024 && recent_.size() * 8 > sorted_.size()) merge();
    const std::string_view from = after.empty() || after < prefix ? prefix : after;
    const bool strict = !after.empty() && from == after;
    auto a = strict ? std::upper_bound(sorted_.begin(), sorted_.end(), from, lessR)
                    : std::lower_bound(sorted_.begin(), sorted_.end(), from, less);
    auto b = strict ? recent_.upper_bound(from) : recent_.lower_bound(from);
    std::string_view last;
    bool any = false;
    for (;;) {
      const bool haveA = a != sorted_.end();
      const bool haveB = b != recent_.end();
      if (!haveA && !haveB) return;
      const bool pickA = haveA && (!haveB || *a <= *b);
      const std::string& name = pickA ? *a : *b;
      if (pickA) {
        ++a;
      } else {
        ++b;
      }
      if (name.compare(0, prefix.size(), prefix) != 0) return;
      if (any && name == last) continue;
      any = true;
      last = name;
      if (!take(name)) return;
    }
  }

 private:
  static bool less(const std::string& a, std::string_view b) { return a < b; }
  static bool lessR(std::string_view a, const std::string& b) { return a < b; }
  void merge() {
    std::vector<std::string> out;
    out.reserve(sorted_.size() + recent_.size());
    std::set_union(sorted_.begin(), sorted_.end(), recent_.begin(), recent_.end(),
                   std::back_inserter(out));
    sorted_ = std::move(out);
    recent_.clear();
  }

  std::mutex mutex_;
  std::vector<std::string> sorted_;
  std::set<std::string, std::less<>> recent_;
};

}  // namespace vemo::runtime::detail
