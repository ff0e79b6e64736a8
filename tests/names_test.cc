// How a name is shown in a message (src/names.cc): escaped where a byte
// could break the line or steer a terminal, by the locale, and read back
// to the same bytes; and so shown in eagerdrain's messages.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks.h"
#include "expected.h"
#include "fixtures.h"
#include "names.h"
#include "process.h"

namespace eagerread_test {
namespace {

// What WriteMessage writes for the parts, in a UTF-8 locale or not.
std::string Shown(const std::vector<std::string>& parts, bool utf8) {
  std::vector<const char*> given;
  given.reserve(parts.size());
  for (const std::string& part : parts) {
    // cppcheck-suppress useStlAlgorithm
    given.push_back(part.c_str());
  }
  Fd out(memfd_create("message", MFD_CLOEXEC));
  EXPECT_NE(out.get(), -1);
  WriteMessage(out.get(), given.data(), given.size(), utf8);
  std::string got;
  char buf[4096];
  ssize_t n = 0;
  EXPECT_EQ(lseek(out.get(), 0, SEEK_SET), 0);
  while ((n = read(out.get(), buf, sizeof buf)) > 0)
    got.append(buf, static_cast<size_t>(n));
  return got;
}

// The bytes that a shown name stands for: C's escapes read back.
std::string ReadBack(const std::string& shown) {
  const std::string named = "abtnvfr";
  std::string bytes;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i] != '\\' || i + 1 == shown.size()) {
      bytes += shown[i];
      continue;
    }
    char c = shown[++i];
    size_t at = named.find(c);
    if (c == '\\') {
      bytes += '\\';
    } else if (at != std::string::npos) {
      bytes += static_cast<char>('\a' + at);
    } else {
      int value = 0;
      for (size_t k = 0; k < 3 && i + k < shown.size(); ++k)
        value = value * 8 + (shown[i + k] - '0');
      bytes += static_cast<char>(value);
      i += 2;
    }
  }
  return bytes;
}

// Where a well-formed UTF-8 character starts at s[i], its code point, and
// its length in n; -1 where none does.
long CodePoint(const std::string& s, size_t i, size_t& n) {
  auto c = static_cast<unsigned char>(s[i]);
  n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size())
    return -1;
  long point = n == 1 ? c : c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    auto next = static_cast<unsigned char>(s[i + k]);
    if ((next & 0xc0) != 0x80)
      return -1;
    point = point << 6 | (next & 0x3f);
  }
  const long least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (point < least[n] || point > 0x10ffff ||
      (point >= 0xd800 && point <= 0xdfff))
    return -1;
  return point;
}

// Whether shown is one line of printable text: a newline at its end
// alone, no C0 or C1 control and no DEL, and, outside UTF-8, ASCII alone;
// in UTF-8, well-formed.
::testing::AssertionResult OnePrintableLine(const std::string& shown,
                                            bool utf8) {
  if (shown.empty() || shown.back() != '\n')
    return ::testing::AssertionFailure() << "no newline at the end";
  for (size_t i = 0; i + 1 < shown.size();) {
    size_t n = 0;
    long point = CodePoint(shown, i, n);
    if (point == -1 || (!utf8 && point >= 0x80))
      return ::testing::AssertionFailure() << "byte " << i << " is no text";
    if (point < 0x20 || (point >= 0x7f && point <= 0x9f))
      return ::testing::AssertionFailure()
             << "byte " << i << " is a control character";
    i += n;
  }
  return ::testing::AssertionSuccess();
}

constexpr unsigned kSeed = 20270102;

struct ShownCase {
  const char* name;
  std::string given;
  std::string utf8;   // as shown in a UTF-8 locale
  std::string other;  // and in any other
};

// Each kind of byte, as a name shows it in either locale: C's escapes for
// the controls and the backslash, octal for a byte that starts no UTF-8
// character and for both of a C1 control's, well-formed UTF-8 as it is
// in a UTF-8 locale alone.
TEST(Names, EachByteShownAsItsKindIs) {
  const std::string long_name(5000, 'x');
  const ShownCase cases[] = {
      {"plain", "plain-name.txt", "plain-name.txt", "plain-name.txt"},
      {"empty", "", "", ""},
      {"named-controls", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r",
       "\\a\\b\\t\\n\\v\\f\\r"},
      {"other-controls", "\x01\x1f\x7f", "\\001\\037\\177", "\\001\\037\\177"},
      {"backslash", "a\\nb", "a\\\\nb", "a\\\\nb"},
      {"two-bytes", "caf\xc3\xa9", "caf\xc3\xa9", "caf\\303\\251"},
      {"four-bytes", "\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82",
       "\\360\\237\\231\\202"},
      {"c1-control", "\xc2\x9b", "\\302\\233", "\\302\\233"},
      {"first-after-c1", "\xc2\xa0", "\xc2\xa0", "\\302\\240"},
      {"stray-continuation", "\x80x", "\\200x", "\\200x"},
      {"overlong", "\xc0\xaf", "\\300\\257", "\\300\\257"},
      {"surrogate", "\xed\xa0\x80", "\\355\\240\\200", "\\355\\240\\200"},
      {"cut-short", "\xe2\x82", "\\342\\202", "\\342\\202"},
      {"longer-than-one-write", long_name, long_name, long_name},
  };
  for (const ShownCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Shown({c.given}, true), c.utf8 + "\n");
    EXPECT_EQ(Shown({c.given}, false), c.other + "\n");
  }
  // The parts are joined by ": ", each shown so.
  EXPECT_EQ(Shown({"eagerdrain", "a\nb", "No such file"}, true),
            "eagerdrain: a\\nb: No such file\n");
}

// Any name at all, shown in either locale, is one line of printable text
// that reads back to the name's own bytes.
TEST(Names, AnyNameIsOneLineThatReadsBack) {
  // Bytes past ASCII and the controls come more often than in a uniform
  // draw.
  std::mt19937 random(TestSeed(kSeed));
  const std::string likely =
      "\\\n\r\x1b\x7f\x80\x9b\xbf\xc2\xc3\xe0\xed\xf0\xf4";
  for (int round = 0; round < 4000; ++round) {
    std::string name(random() % 24, 'x');
    std::generate(name.begin(), name.end(), [&] {
      return random() % 2 == 0 ? likely[random() % likely.size()]
                               : static_cast<char>(1 + random() % 255);
    });
    for (bool utf8 : {true, false}) {
      SCOPED_TRACE(::testing::PrintToString(name) +
                   (utf8 ? " in UTF-8" : " outside UTF-8"));
      std::string shown = Shown({name}, utf8);
      ASSERT_TRUE(OnePrintableLine(shown, utf8)) << shown;
      ASSERT_EQ(ReadBack(shown.substr(0, shown.size() - 1)), name);
    }
  }
}

struct NameCase {
  const char* name;
  std::string given;  // a name that does not exist
  std::string shown;  // as the message shows it
};

// A name is shown with its control characters, backslashes and bytes that
// are no UTF-8 escaped as C writes them, so that each message is one line
// that reaches a terminal as text alone; plain names, UTF-8 among them,
// stay as they are.
TEST(Eagerdrain, NamesShownEscaped) {
  const NameCase cases[] = {
      {"plain", "plain-name.txt", "plain-name.txt"},
      {"utf-8", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82"},
      {"escape-sequence", "\033[31mred\nline", "\\033[31mred\\nline"},
      {"named-controls", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"other-controls", std::string("\x01\x1f\x7f", 3), "\\001\\037\\177"},
      {"backslash", "a\\nb", "a\\\\nb"},
      {"c1-control",
       "\xc2\x9b"
       "2J",
       "\\302\\2332J"},
      {"last-before-c1-ends", "\xc2\xa0", "\xc2\xa0"},
      {"stray-continuation", "\x80x", "\\200x"},
      {"overlong-two", "\xc0\xaf", "\\300\\257"},
      {"overlong-three", "\xe0\x80\xaf", "\\340\\200\\257"},
      {"overlong-four", "\xf0\x80\x80\xaf", "\\360\\200\\200\\257"},
      {"surrogate", "\xed\xa0\x80", "\\355\\240\\200"},
      {"past-10ffff", "\xf4\x90\x80\x80", "\\364\\220\\200\\200"},
      {"last-10ffff", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"bad-third-byte", "\xe2\x82x", "\\342\\202x"},
      {"cut-short", "\xe2\x82", "\\342\\202"},
      {"past-f4", "\xf5\x80\x80\x80", "\\365\\200\\200\\200"},
  };
  TempDir dir;
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = DrainArgs({c.given});
    o.cwd = dir.path();
    o.env = {"LC_ALL=C.UTF-8"};
    ExpectExit(Spawn(o), "", kDrainFailure,
               "eagerdrain: " + c.shown + ": No such file or directory\n");
  }
  // An unknown option is shown so too.
  ExpectExit(Spawn(DrainArgs({"-\033x"})), "", kDrainUsageError,
             "eagerdrain: unknown option: -\\033x\n" + kDrainUsage);
}

struct LocaleCase {
  const char* name;
  // LC_ALL, LC_CTYPE and LANG, each set, or, named alone, not set at all
  std::vector<std::string> env;
  bool utf8;  // names shown as UTF-8
};

// Outside a UTF-8 locale every byte past ASCII in a name is escaped: in
// Latin-1, 0x9b is the start of a terminal's command. The locale is named
// by LC_ALL, else LC_CTYPE, else LANG, the first set and not empty; none
// set is C. A codeset that only starts as UTF-8 does is another.
TEST(Eagerdrain, NamesUnderEachLocale) {
  const LocaleCase cases[] = {
      {"c", {"LC_ALL=C", "LC_CTYPE=", "LANG="}, false},
      {"posix", {"LC_ALL=POSIX", "LC_CTYPE=", "LANG="}, false},
      {"latin-1", {"LC_ALL=", "LC_CTYPE=", "LANG=de_DE.ISO-8859-1"}, false},
      {"none", {"LC_ALL=", "LC_CTYPE=", "LANG="}, false},
      {"c-utf-8", {"LC_ALL=C.UTF-8", "LC_CTYPE=", "LANG="}, true},
      {"lower-case", {"LC_ALL=", "LC_CTYPE=", "LANG=en_US.utf8"}, true},
      {"with-modifier",
       {"LC_ALL=", "LC_CTYPE=", "LANG=ca_ES.UTF-8@valencia"},
       true},
      {"utf-16", {"LC_ALL=C.UTF-16", "LC_CTYPE=", "LANG="}, false},
      {"utf-8-and-more", {"LC_ALL=C.UTF-88", "LC_CTYPE=", "LANG="}, false},
      {"no-codeset", {"LC_ALL=UTF-8", "LC_CTYPE=", "LANG="}, false},
      {"ctype-before-lang", {"LC_ALL=", "LC_CTYPE=C", "LANG=C.UTF-8"}, false},
      {"all-before-ctype", {"LC_ALL=C.UTF-8", "LC_CTYPE=C", "LANG="}, true},
      {"none-set", {"LC_ALL", "LC_CTYPE", "LANG"}, false},
      {"only-lang-set", {"LC_ALL", "LC_CTYPE", "LANG=C.UTF-8"}, true},
      {"start-of-utf-8", {"LC_ALL=C.UTF", "LC_CTYPE=", "LANG="}, false},
      {"empty-codeset", {"LC_ALL=", "LC_CTYPE=", "LANG=en_US."}, false},
  };
  const std::string name =
      "x\xc3\xa9\xc2\x9b"
      "2J";
  TempDir dir;
  for (const LocaleCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o = DrainArgs({name});
    o.cwd = dir.path();
    o.env = c.env;
    std::string shown =
        c.utf8 ? "x\xc3\xa9\\302\\2332J" : "x\\303\\251\\302\\2332J";
    ExpectExit(Spawn(o), "", kDrainFailure,
               "eagerdrain: " + shown + ": No such file or directory\n");
  }
}
}  // namespace
}  // namespace eagerread_test
