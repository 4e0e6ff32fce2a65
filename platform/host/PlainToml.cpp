// The fast reader of plain config files (see PlainToml.h). Anything it does
// not know makes it give up, never guess: the full reader decides then.
#include "host/PlainToml.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace vemo::host {
namespace {

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Control characters other than tab are not allowed in strings or comments.
bool isControl(char c) {
  // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
  // without the cast.
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7F;
}

// What ends an unquoted value. Any other character, such as a quote, stays in the token and makes
// scalar() refuse it.
bool isDelimiter(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == ']' || c == '#' || c == '\r' || c == '\n';
}

// One forward pass over s_, without backtracking: i_ is the next character to take and line_ its
// line. Apart from the tests atEnd() and lineEnd(), a false result means giving up the whole text,
// so callers pass it straight up and nobody restores i_. An instance is good for one read.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  // A table is complete only when the next header or the end of the text is reached, so sink runs
  // at those two places. It may therefore have received tables before a later line makes the
  // result false. The same table object is cleared and filled again, so sink must copy whatever it
  // wants to keep.
  bool read(const std::function<void(const ConfigTable&)>& sink) {
    // Checked before the first table is handed out, so text with non-ASCII characters fails
    // without a call to sink, and the code below can treat each byte as one character.
    for (const char c : s_) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    ConfigTable table;
    bool inTable = false;
    bool seenPlatform = false;
    while (!atEnd()) {
      skipSpaces();
      if (atEnd()) break;
      const char c = s_[i_];
      if (c == '#' || c == '\n' || c == '\r') {
        if (!endOfLine()) return false;
        continue;
      }
      if (c == '[') {
        if (inTable) sink(table);
        table.entries.clear();
        table.line = line_;
        // Both headers are ten characters long, which the step of 10 below relies on. Other
        // spellings that TOML allows, such as "[ platform ]", do not match and end the read, as
        // does a second [platform].
        if (s_.substr(i_, 10) == "[[agents]]") {
          table.section = ConfigTable::Section::Agent;
        } else if (s_.substr(i_, 10) == "[platform]" && !seenPlatform) {
          table.section = ConfigTable::Section::Platform;
          seenPlatform = true;
        } else {
          return false;
        }
        i_ += 10;
        inTable = true;
        if (!endOfLine()) return false;
        continue;
      }
      // Keys of the root table are no part of a host config file.
      if (!inTable || !keyValue(table)) return false;
    }
    if (inTable) sink(table);
    return true;
  }

 private:
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[i_]; }

  void skipSpaces() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // A line end (LF or CRLF) at i_, taken; false if there is none.
  bool lineEnd() {
    if (peek() == '\n') {
      ++i_;
    } else if (peek() == '\r' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
      i_ += 2;
    } else {
      return false;
    }
    // The only place that advances line_: code that takes a line end must come through here, or
    // later line numbers are too low. CRLF counts once.
    ++line_;
    return true;
  }

  // From '#' up to the line end.
  bool comment() {
    // Stops at the line end without taking it, so that the caller's lineEnd() counts the line. A
    // '\r' is accepted only as part of CRLF.
    for (++i_; !atEnd() && s_[i_] != '\n'; ++i_) {
      if (s_[i_] == '\r') return i_ + 1 < s_.size() && s_[i_ + 1] == '\n';
      if (isControl(s_[i_])) return false;
    }
    return true;
  }

  // What may follow a header or a value: spaces, a comment, the line end.
  bool endOfLine() {
    skipSpaces();
    if (peek() == '#' && !comment()) return false;
    return atEnd() || lineEnd();
  }

  // Inside an array: spaces, line ends and comments.
  bool skipArraySpace() {
    // Each round takes at least a comment or a line end, so the loop ends. At the end of the text
    // it returns true; array() then finds neither ']' nor a value and fails.
    for (;;) {
      skipSpaces();
      if (peek() == '#') {
        if (!comment()) return false;
      } else if (!lineEnd()) {
        return true;
      }
    }
  }

  bool keyValue(ConfigTable& table) {
    const std::size_t start = i_;
    while (!atEnd() && isBareKeyChar(s_[i_])) ++i_;
    // Quoted keys stop here, as the quote is no bare key character. Dotted keys such as a.b stop
    // at the '=' test below.
    if (i_ == start) return false;
    const std::string_view key = s_.substr(start, i_ - start);
    skipSpaces();
    if (peek() != '=') return false;
    ++i_;
    skipSpaces();
    for (const auto& e : table.entries) {
      if (e.key == key) return false;  // a key given twice
    }
    ConfigEntry& entry = table.entries.emplace_back();
    entry.key.assign(key);
    entry.line = line_;
    // Depth 0 is the value itself. Requiring the line to end after it refuses two pairs on one
    // line, as in "a = 1 b = 2".
    return value(entry.value, 0) && endOfLine();
  }

  bool value(ConfigValue& v, int depth) {
    // The line where the value starts, so items of an array spread over several lines each carry
    // their own.
    v.line = line_;
    v.items.clear();
    switch (peek()) {
      case '"':
        return basicString(v);
      case '\'':
        return literalString(v);
      case '[':
        return array(v, depth);
      default:
        return scalar(v);
    }
  }

  bool basicString(ConfigValue& v) {
    // Three quotes open a multi-line string, which is left to the full reader. An empty string has
    // two and passes.
    if (s_.substr(i_, 3) == "\"\"\"") return false;
    v.kind = ConfigValue::Kind::Text;
    v.text.clear();
    for (++i_;;) {
      // Copies everything up to the next quote, backslash or control character in one piece. A
      // line end is a control character here, so an unclosed string fails on its own line.
      const std::size_t run = i_;
      while (!atEnd() && s_[i_] != '"' && s_[i_] != '\\' && !isControl(s_[i_])) ++i_;
      v.text.append(s_.substr(run, i_ - run));
      if (atEnd() || isControl(s_[i_])) return false;
      if (s_[i_] == '"') {
        ++i_;
        return true;
      }
      if (++i_ >= s_.size()) return false;
      switch (s_[i_]) {
        case '"':
          v.text += '"';
          break;
        case '\\':
          v.text += '\\';
          break;
        case 'n':
          v.text += '\n';
          break;
        case 't':
          v.text += '\t';
          break;
        case 'r':
          v.text += '\r';
          break;
        case 'b':
          v.text += '\b';
          break;
        case 'f':
          v.text += '\f';
          break;
        default:
          return false;  // \u, \U and the invalid ones
      }
      ++i_;
    }
  }

  bool literalString(ConfigValue& v) {
    if (s_.substr(i_, 3) == "'''") return false;
    v.kind = ConfigValue::Kind::Text;
    // Literal strings have no escapes, so the text between the quotes is copied unchanged.
    const std::size_t start = ++i_;
    while (!atEnd() && s_[i_] != '\'') {
      if (isControl(s_[i_])) return false;
      ++i_;
    }
    if (atEnd()) return false;
    v.text.assign(s_.substr(start, i_ - start));
    ++i_;
    return true;
  }

  bool array(ConfigValue& v, int depth) {
    // Bounds the recursion between value() and array(): eight levels of brackets are read, a ninth
    // is refused.
    if (depth >= 8) return false;
    v.kind = ConfigValue::Kind::Array;
    ++i_;
    for (;;) {
      if (!skipArraySpace()) return false;
      if (peek() == ']') {
        ++i_;
        return true;
      }
      ConfigValue& item = v.items.emplace_back();
      if (!value(item, depth + 1) || !skipArraySpace()) return false;
      // After a comma the loop looks for ']' again, which permits a trailing comma. "[,]" fails
      // because scalar() gets an empty token, and "[1 2]" because neither ',' nor ']' follows the
      // 1.
      if (peek() == ',') {
        ++i_;
      } else if (peek() != ']') {
        return false;
      }
    }
  }

  // true, false, or a decimal number: [+-]digits[.digits][e[+-]digits],
  // without leading zeros or underscores.
  bool scalar(ConfigValue& v) {
    const std::size_t start = i_;
    while (!atEnd() && !isDelimiter(s_[i_])) ++i_;
    std::string_view token = s_.substr(start, i_ - start);
    if (token == "true" || token == "false") {
      v.kind = ConfigValue::Kind::Boolean;
      v.boolean = token == "true";
      return true;
    }
    if (!token.empty() && token[0] == '+') token.remove_prefix(1);
    if (token.empty()) return false;
    const std::string_view digits = token.substr(token[0] == '-' ? 1 : 0);
    std::size_t k = 0;
    while (k < digits.size() && digits[k] >= '0' && digits[k] <= '9') ++k;
    // "0", "-0" and "0.5" pass, "007" does not. ".5" has no leading digit and fails too.
    if (k == 0 || (digits[0] == '0' && k > 1)) return false;
    bool isFloat = false;
    if (k < digits.size() && digits[k] == '.') {
      const std::size_t f = ++k;
      while (k < digits.size() && digits[k] >= '0' && digits[k] <= '9') ++k;
      if (k == f) return false;
      isFloat = true;
    }
    if (k < digits.size() && (digits[k] == 'e' || digits[k] == 'E')) {
      ++k;
      if (k < digits.size() && (digits[k] == '+' || digits[k] == '-')) ++k;
      const std::size_t e = k;
      while (k < digits.size() && digits[k] >= '0' && digits[k] <= '9') ++k;
      if (k == e) return false;
      isFloat = true;
    }
    // Leftover characters rule out the other TOML forms: "0x1F" stops at the x, "1_000" at the
    // underscore and "1979-05-27" at the first dash.
    if (k != digits.size()) return false;
    const char* end = token.data() + token.size();
    if (isFloat) {
      const auto [stop, ec] = std::from_chars(token.data(), end, v.number);
      // A value out of range, such as 1e999, is refused here although its spelling is valid.
      if (ec != std::errc{} || stop != end || !std::isfinite(v.number)) return false;
      v.kind = ConfigValue::Kind::Float;
      return true;
    }
    const auto [stop, ec] = std::from_chars(token.data(), end, v.integer);
    if (ec != std::errc{} || stop != end) return false;
    v.kind = ConfigValue::Kind::Integer;
    // Set for integers too, so that code wanting a fractional number can read v.number for either
    // kind.
    v.number = static_cast<double>(v.integer);
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  unsigned line_ = 1;
};

}  // namespace

bool readPlainToml(std::string_view text, const std::function<void(const ConfigTable&)>& sink) {
  return Reader(text).read(sink);
}

}  // namespace vemo::host
