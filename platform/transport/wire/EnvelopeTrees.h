// The two trees an envelope is read from, behind the same few operations:
// the full parser's, and the plain reader's (see PlainXml.h). The
// envelope's reading templates take either.
//
// Stateless inline functions over trees that outlive the call; safe to use
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "transport/wire/PlainXml.h"
#include "values/Ascii.h"

namespace vemo::transport::envelope::trees {

inline bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Without the white space at either end (compared byte by byte: the
// standard find_first_not_of searches its set once per byte).
inline std::string_view trimmed(std::string_view s) noexcept {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// An element of the plain reader's tree.
struct PlainNode {
  const xml::PlainTree* tree;
  std::uint32_t index;
  const xml::PlainElement& element() const noexcept { return tree->elements[index]; }
};

// Element names compare without regard to case, for lenience. The full
// parser's names end at a NUL.
inline bool is(const pugi::xml_node& node, std::string_view name) noexcept {
  const char* n = node.name();
  for (const char c : name) {
    if (ascii::toLower(*n) != ascii::toLower(c)) return false;
    ++n;
  }
  return *n == '\0';
}

inline bool is(const PlainNode& node, std::string_view name) noexcept {
  return ascii::equalsIgnoreCase(node.element().name, name);
}

// Calls f(child) for each child element, in order.
template <typename F>
void eachElement(const pugi::xml_node& node, F&& f) {
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_element) f(child);
  }
}

template <typename F>
void eachElement(const PlainNode& node, F&& f) {
  for (std::uint32_t i = node.element().firstChild; i != xml::kNoElement;
       i = node.tree->elements[i].nextSibling) {
    f(PlainNode{node.tree, i});
  }
}

// The text of an element: its character data and CDATA children joined.
inline std::string rawText(const pugi::xml_node& node) {
  std::string out;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    }
  }
  return out;
}

inline std::string rawText(const PlainNode& node) { return std::string(node.element().text); }

// Trimmed element text; an element of one text node (the usual case) is
// read without building the joined text first.
inline std::string text(const pugi::xml_node& node) {
  const char* only = "";
  int texts = 0;
  for (const auto& child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      if (++texts > 1) return std::string(trimmed(rawText(node)));
      only = child.value();
    }
  }
  return std::string(trimmed(only));
}

inline std::string text(const PlainNode& node) { return std::string(trimmed(node.element().text)); }

// Whether text() would read as `expected`; without a copy for the plain tree.
inline bool sameText(const pugi::xml_node& node, std::string_view expected) {
  return text(node) == expected;
}

inline bool sameText(const PlainNode& node, std::string_view expected) noexcept {
  return trimmed(node.element().text) == expected;
}

// The value of the first attribute of that name (names compare exactly).
inline std::optional<std::string_view> attribute(const pugi::xml_node& node, const char* name) {
  const pugi::xml_attribute a = node.attribute(name);
  if (!a) return std::nullopt;
  return std::string_view(a.value());
}

inline std::optional<std::string_view> attribute(const PlainNode& node, std::string_view name) {
  const auto& e = node.element();
  for (std::uint32_t i = 0; i < e.attributes; ++i) {
    const auto& a = node.tree->attributes[e.firstAttribute + i];
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

// Whether the trimmed attribute `name`, or else the text, reads as `expected`.
template <typename Node>
bool sameAttributeOrText(const Node& node, const char* name, std::string_view expected) {
  const auto a = attribute(node, name);
  return a ? trimmed(*a) == expected : sameText(node, expected);
}

}  // namespace vemo::transport::envelope::trees
