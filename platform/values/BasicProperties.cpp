// BasicProperties: entries in shared and own blocks, and the typed reads.
#include "vemo/util/BasicProperties.h"

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <new>
#include <stdexcept>

#include "values/Ascii.h"
#include "values/SmallBlocks.h"
#include "vemo/util/Integer.h"

namespace vemo::util {

// The header of a block; its entries follow it in the same allocation.
struct BasicProperties::Block {
  mutable std::atomic<std::uint32_t> users{1};
  std::uint32_t bytes = 0;
};

namespace {

using Block = BasicProperties::Block;

// Lengths take 7 bits a byte, low bits first, the high bit set on all but
// the last byte: one byte for a key or value under 128 bytes.
void appendLength(std::string& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(static_cast<unsigned char>((n & 0x7Fu) | 0x80u)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(static_cast<unsigned char>(n)));
}

// The length at `at`, and `at` moved past it.
std::size_t readLength(std::string_view data, std::size_t& at) noexcept {
  std::size_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(data[at++]);
    v |= static_cast<std::size_t>(byte & 0x7Fu) << shift;
    if ((byte & 0x80u) == 0) return v;
  }
}

// Calls f(key, value, start, end) for each entry until f returns true.
template <class F>
void forEach(std::string_view data, F&& f) {
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t start = at;
    const std::size_t keyLength = readLength(data, at);
    const std::string_view key = data.substr(at, keyLength);
    at += keyLength;
    const std::size_t valueLength = readLength(data, at);
    const std::string_view value = data.substr(at, valueLength);
    at += valueLength;
    if (f(key, value, start, at)) return;
  }
}

std::optional<std::string_view> findIn(std::string_view data, std::string_view key) noexcept {
  std::optional<std::string_view> found;
  forEach(data, [&](std::string_view k, std::string_view v, std::size_t, std::size_t) {
    if (k == key) found = v;
    return found.has_value();
  });
  return found;
}

// `data` without the entry of `key`, if it has one, and with key=value at
// its end. `key` and `value` may view `data`.
void putEntry(std::string& out, std::string_view data, std::string_view key,
              std::string_view value) {
  out.clear();
  out.reserve(data.size() + 20 + key.size() + value.size());
  std::size_t from = 0;
  forEach(data, [&](std::string_view k, std::string_view, std::size_t start, std::size_t end) {
    if (k != key) return false;
    out.append(data.substr(0, start));
    from = end;
    return true;
  });
  out.append(data.substr(from));
  appendLength(out, key.size());
  out += key;
  appendLength(out, value.size());
  out += value;
}

std::string_view entriesOf(const Block* b) noexcept {
  if (b == nullptr) return {};
  return {reinterpret_cast<const char*>(b + 1), b->bytes};
}

const Block* makeBlock(std::string_view entries) {
  void* raw = memory::allocateSmall(sizeof(Block) + entries.size());
  auto* b = ::new (raw) Block();
  b->bytes = static_cast<std::uint32_t>(entries.size());
  if (!entries.empty()) std::memcpy(reinterpret_cast<char*>(b + 1), entries.data(), entries.size());
  return b;
}

void retain(const Block* b) noexcept {
  if (b != nullptr) b->users.fetch_add(1, std::memory_order_relaxed);
}

void release(const Block* b) noexcept {
  if (b == nullptr) return;
  if (b->users.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const std::size_t bytes = sizeof(Block) + b->bytes;
  b->~Block();
  memory::freeSmall(const_cast<Block*>(b), bytes);
}

// The block of the set this thread built last, kept for the next set of
// the same entries (agents of one range are built one after the other).
struct LastBuilt {
  const Block* block = nullptr;
  ~LastBuilt() { release(block); }
};

}  // namespace

BasicProperties::BasicProperties(const std::vector<std::string>& entries) {
  if (entries.empty()) return;
  thread_local std::string encoded;
  thread_local std::string next;
  encoded.clear();
  for (const std::string& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) {
      throw std::invalid_argument(
          fmt::format("argument \"{}\" is not of the form key=value", entry));
    }
    if (eq == 0) throw std::invalid_argument(fmt::format("argument \"{}\" has no key", entry));
    const std::string_view text = entry;
    putEntry(next, encoded, text.substr(0, eq), text.substr(eq + 1));
    encoded.swap(next);
  }
  thread_local LastBuilt last;
  if (last.block == nullptr || entriesOf(last.block) != encoded) {
    const Block* built = makeBlock(encoded);
    release(last.block);
    last.block = built;
  }
  retain(last.block);
  shared_ = last.block;
}

BasicProperties::BasicProperties(const BasicProperties& other) noexcept
    : shared_(other.shared_), own_(other.own_) {
  retain(shared_);
  retain(own_);
}

BasicProperties::BasicProperties(BasicProperties&& other) noexcept
    : shared_(other.shared_), own_(other.own_) {
  other.shared_ = nullptr;
  other.own_ = nullptr;
}

BasicProperties& BasicProperties::operator=(const BasicProperties& other) noexcept {
  if (this == &other) return *this;
  retain(other.shared_);
  retain(other.own_);
  release(shared_);
  release(own_);
  shared_ = other.shared_;
  own_ = other.own_;
  return *this;
}

BasicProperties& BasicProperties::operator=(BasicProperties&& other) noexcept {
  if (this == &other) return *this;
  release(shared_);
  release(own_);
  shared_ = other.shared_;
  own_ = other.own_;
  other.shared_ = nullptr;
  other.own_ = nullptr;
  return *this;
}

BasicProperties::~BasicProperties() {
  release(shared_);
  release(own_);
}

std::optional<std::string_view> BasicProperties::find(std::string_view key) const noexcept {
  if (auto v = findIn(entriesOf(own_), key)) return v;
  return findIn(entriesOf(shared_), key);
}

void BasicProperties::setProperty(std::string_view key, std::string_view value) {
  // A new block of exactly the size needed: sets are changed rarely (the
  // ring helper adds one entry) and kept for the agent's life. Built in
  // this thread's scratch string first (neither `key` nor `value` views it).
  thread_local std::string entries;
  putEntry(entries, entriesOf(own_), key, value);
  const Block* built = makeBlock(entries);
  release(own_);
  own_ = built;
}

std::size_t BasicProperties::size() const noexcept {
  std::size_t n = 0;
  const std::string_view shared = entriesOf(shared_);
  forEach(shared, [&](std::string_view, std::string_view, std::size_t, std::size_t) {
    ++n;
    return false;
  });
  forEach(entriesOf(own_), [&](std::string_view k, std::string_view, std::size_t, std::size_t) {
    if (!findIn(shared, k)) ++n;
    return false;
  });
  return n;
}

bool BasicProperties::getBooleanProperty(std::string_view key, bool defaultValue) const {
  const auto v = find(key);
  if (!v) return defaultValue;
  if (ascii::equalsIgnoreCase(*v, "true")) return true;
  if (ascii::equalsIgnoreCase(*v, "false")) return false;
  throw std::invalid_argument(fmt::format(
      "property \"{}\" has the value \"{}\", which is neither true nor false", key, *v));
}

std::int32_t BasicProperties::getIntProperty(std::string_view key,
                                             std::int32_t defaultValue) const {
  const auto v = find(key);
  if (!v) return defaultValue;
  try {
    return parseInt32(*v);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(fmt::format(
        "property \"{}\" has the value \"{}\", which is not a 32-bit decimal integer", key, *v));
  }
}

std::string BasicProperties::getProperty(std::string_view key,
                                         std::string_view defaultValue) const {
  const auto v = find(key);
  return std::string(v ? *v : defaultValue);
}

}  // namespace vemo::util
