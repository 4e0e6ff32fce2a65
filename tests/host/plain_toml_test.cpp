// The fast reader of plain config files against the full TOML reader: what
// it accepts it reads exactly as toml++ does, and what it does not know it
// leaves to toml++.
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <typeinfo>

#include "host/ConfigFile.h"
#include "host/PlainToml.h"
#include "host/UsageError.h"

namespace vemo::host {
namespace {

// Reads each text twice, once with the fast reader allowed and once with toml++ alone, and
// compares the two results as text, a refusal being a result like any other. One list holds texts
// the fast reader has to take, the other texts it has to decline, and the two ways of reading must
// agree on both. The last test watches the tables as the fast reader hands them over. Each
// argument carries its type in front, so that 1 and 1.0, or true and "true", do not look alike.
std::string describe(const std::any& a) {
  if (const auto* s = std::any_cast<std::string>(&a)) return "text:" + *s;
  if (const auto* i = std::any_cast<std::int64_t>(&a)) return "int:" + std::to_string(*i);
  if (const auto* d = std::any_cast<double>(&a)) return "float:" + std::to_string(*d);
  if (const auto* b = std::any_cast<bool>(&a)) return *b ? "bool:true" : "bool:false";
  return std::string("other:") + a.type().name();
}

// Everything a config file gives, or its refusal, as text.
std::string readWith(const std::string& text, ConfigReader reader) {
  try {
    const ConfigFile c = parseConfig(text, "t.toml", reader);
    const HostSettings& s = c.settings;
    // A setting that was not given shows as "-", which keeps an unset number or flag apart from
    // one set to 0 or false.
    std::string out = "name=" + s.platformName.value_or("-");
    out += " threads=" + (s.threads ? std::to_string(*s.threads) : "-");
    out += " run-for=" + (s.runForSeconds ? std::to_string(*s.runForSeconds) : "-");
    out += " mailbox=" + (s.mailboxLimit ? std::to_string(*s.mailboxLimit) : "-");
    out += " listen=" + s.listen.value_or("-") + " public=" + s.publicUrl.value_or("-");
    out += " allow=";
    if (s.allow) {
      for (const auto& a : *s.allow) out += a + ",";
    }
    out += " no-transport=" + (s.noTransport ? std::to_string(*s.noTransport) : "-");
    for (const auto& a : c.agents) {
      out += "\n" + a.name + " " + std::string(a.className) + ":";
      for (const auto& arg : *a.arguments) out += " " + describe(arg);
    }
    return out;
  } catch (const UsageError& e) {
    // The message becomes part of the result, so the two readers have to agree on the line and the
    // wording of a refusal, not just on refusing.
    return std::string("refused: ") + e.what();
  }
}

// The tables are thrown away; the return value alone tells whether the reader took the whole text.
bool isPlain(const std::string& text) {
  return readPlainToml(text, [](const ConfigTable&) {});
}

TEST(PlainToml, ReadsPlainFilesAsTomlDoes) {
  // Plain is a matter of notation, not of meaning: an unknown key, a reversed range or a nested
  // list is still taken by the fast reader and refused afterwards by parseConfig. Some texts end
  // without a newline or use tabs around the equals sign, which must not matter.
  const char* const texts[] = {
      "",
      "# only a comment\n\n   \n",
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [\"first=true\", \"ring=3\"]\n",
      "[[agents]]\r\nname = \"a1\"\r\nclass = \"C\"\r\n",  // CRLF
      "[[agents]] # a comment\nname='a{i}' # literal\nrange=[1,3]\nclass = 'C'",
      "[[agents]]\nname = \"q\\\"x\\\\y\\tz\"\nclass = \"C\"\n",  // escapes
      R"([[agents]]
name = "a1"
class = "C"
args = [
  "a=1", # one
  42, -7, +3, 0,
  2.5, -1e3, 1.5E+2,
  true, false,
]
)",
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = []\n",
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [ ]\n\n[platform]\nthreads = 2\n",
      R"([platform]
name = "p/VEMO"
threads = 4
run-for = 1.5
mailbox-limit = 9
listen = "127.0.0.1:7001"
public-url = 'http://p:7001/acc'
allow = ["10.0.0.0/8", "::1/128"]
no-transport = false
)",
      "\t[platform]\t\n\tthreads\t=\t2\t\n",
      // Mistakes in plain files are worded as toml++'s path words them.
      "[[agents]]\nname = \"a1\"\nklass = \"C\"\n",
      "[[agents]]\nname = \"a{i}\"\nrange = [3, 1]\nclass = \"C\"\n",
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [[1]]\n",
      "[[agents]]\nname = \"a1\"\n[platform]\nthreds = 2\n",  // the [platform] mistake first
      "[platform]\nno-transport = true\nlisten = \"x:1\"\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    // Without this check, a fast reader that declined everything would still pass the comparison
    // below, since both calls would then end in toml++.
    EXPECT_TRUE(isPlain(text));
    EXPECT_EQ(readWith(text, ConfigReader::Any), readWith(text, ConfigReader::Toml));
  }
}

TEST(PlainToml, LeavesWhatItDoesNotKnowToToml) {
  const char* const texts[] = {
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [{ x = 1 }]\n",   // inline table
      "[[agents]]\nname.first = \"a1\"\nclass = \"C\"\n",                 // dotted key
      "[[agents]]\n\"name\" = \"a1\"\nclass = \"C\"\n",                   // quoted key
      "[[agents]]\nname = \"\"\"a1\"\"\"\nclass = \"C\"\n",               // multi-line string
      "[[agents]]\nname = '''a1'''\nclass = \"C\"\n",                     //
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [1979-05-27]\n",  // a date
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [0x1F]\n",        // hex
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [1_000]\n",       // underscores
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [inf]\n",         //
      "[[agents]]\nname = \"\\u00e9\"\nclass = \"C\"\n",                  // \u escape
      "[[agents]]\nname = \"é\"\nclass = \"C\"\n",                        // not ASCII
      "[[ agents ]]\nname = \"a1\"\nclass = \"C\"\n",                     // spaced header
      "[agents]\nname = \"a1\"\n",                                        // other sections
      "[plattform]\nname = \"p\"\n", "[platform.sub]\nx = 1\n",
      "name = \"a1\"\n",  // a root key
      // Not TOML at all: toml++ words the mistake.
      "[[agents]]\nname = \"a1\"\nname = \"a2\"\nclass = \"C\"\n",  // a key twice
      "[platform]\nthreads = 2\n[platform]\nthreads = 3\n",         // a table twice
      "[[agents]]\nname = \"a1\nclass = \"C\"\n",                   // unterminated
      "[[agents]]\nname = \"a\\q\"\nclass = \"C\"\n",               // bad escape
      "[[agents]]\nname = \"a1\" class = \"C\"\n",                  // two on a line
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [1,,2]\n",
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [1 2]\n",
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [01]\n",  // leading zero
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [1.]\n",
      "[[agents]]\nname = \"a1\"\nclass = \"C\"\nargs = [99999999999999999999]\n",
      "[[agents]]\nname = \"a1\"\nclass =\n",
      "[[agents]]\nname = \"a1\"\rclass = \"C\"\n",     // a lone CR
      "[[agents]]\nname = \"a\x01\"\nclass = \"C\"\n",  // a control character
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(isPlain(text));
    // Many of these texts start out plain and go wrong some lines later, as [1,,2] does after a
    // good name and class. Anything kept from the abandoned first reading would show here as a
    // difference.
    EXPECT_EQ(readWith(text, ConfigReader::Any), readWith(text, ConfigReader::Toml));
  }
}

TEST(PlainToml, HandsOverTablesInFileOrderWithTheirLines) {
  std::vector<std::string> seen;
  ASSERT_TRUE(readPlainToml(
      "# x\n[[agents]]\nname = \"a\"\n\n[platform]\nthreads = 2\n[[agents]]\n",
      [&seen](const ConfigTable& t) {
        std::string s = t.section == ConfigTable::Section::Platform ? "platform@" : "agent@";
        s += std::to_string(t.line);
        for (const auto& e : t.entries) {
          s += " " + e.key + "@" + std::to_string(e.line);
        }
        seen.push_back(s);
      }));
  // The last table has a header and no keys, and the text ends right after it; it still has to be
  // handed over, with no entries.
  EXPECT_EQ(seen, (std::vector<std::string>{"agent@2 name@3", "platform@5 threads@6", "agent@7"}));
}

}  // namespace
}  // namespace vemo::host
