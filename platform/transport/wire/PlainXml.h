// A reader for XML documents in their plainest form, into a flat tree of
// elements, for the envelope's fast path. It takes ASCII documents of
// elements, attributes and text, with at most a leading XML declaration
// (of no encoding but UTF-8), and declines everything else: references,
// comments, CDATA, processing instructions, document types, carriage
// returns, control characters, text beside child elements, nesting deeper
// than `maxDepth`, and anything malformed. What it takes, the full parser
// reads as the same tree; what it declines goes to the full parser.
//
// Value types and a stateless function; safe to use from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vemo::transport::xml {

inline constexpr std::uint32_t kNoElement = UINT32_MAX;

struct PlainAttribute {
  std::string_view name;
  std::string_view value;
};

struct PlainElement {
  std::string_view name;
  // The text between its tags when it has no child elements (possibly
  // empty or white space); empty otherwise.
  std::string_view text;
  std::uint32_t firstChild = kNoElement;
  std::uint32_t nextSibling = kNoElement;
  std::uint32_t firstAttribute = 0;
  std::uint32_t attributes = 0;
};

// Element 0 is the root. Views into the document read.
struct PlainTree {
  std::vector<PlainElement> elements;
  std::vector<PlainAttribute> attributes;
};

// Reads `document` into `tree` (cleared first, its storage reused); false
// when it declines the document.
bool readPlain(std::string_view document, int maxDepth, PlainTree& tree);

// Whether every byte of `s` is one readPlain takes anywhere in a document:
// printable ASCII, space, tab and line feed, but not '&'.
bool allPlain(std::string_view s) noexcept;

// Where the first `stop` at `from` or later is, when every byte before it
// is one allPlain takes and none is `refused`; npos otherwise (or when
// there is no `stop`). For reading a text or an attribute value and
// checking its bytes at once.
std::size_t plainUntil(std::string_view s, std::size_t from, char stop, char refused) noexcept;

}  // namespace vemo::transport::xml
