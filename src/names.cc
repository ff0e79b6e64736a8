// Names shown in messages: escaped where a byte could break the line or
// steer the terminal that reads it.

#include "names.h"

#include <stdlib.h>
#include <string.h>

#include "output.h"

namespace {

// Room for a message to go out in one write, so that messages of several
// processes sharing standard error do not mingle.
constexpr size_t kMessageRoom = 4096;
constexpr char kSeparator[] = ": ";
// C's escapes for the control characters that have one of their own,
// from \a (7) to \r (13).
constexpr char kNamedEscapes[] = "abtnvfr";
constexpr unsigned char kFirstNamed = '\a';
constexpr unsigned char kLastNamed = '\r';
static_assert(sizeof kNamedEscapes - 1 == kLastNamed - kFirstNamed + 1,
              "an escape for each control character from \\a to \\r");
constexpr unsigned char kDelete = 0x7f;
constexpr unsigned char kFirstNonAscii = 0x80;
// In UTF-8, the first byte of U+0080 to U+00BF; those up to U+009F, whose
// second byte is at most this, are C1 control characters.
constexpr unsigned char kC1Lead = 0xc2;
constexpr unsigned char kLastC1Second = 0x9f;
// Where the locale is named, most telling first.
constexpr const char* kLocaleVariables[] = {"LC_ALL", "LC_CTYPE", "LANG"};
// A locale name's codeset, lower case, without its dashes.
constexpr char kUtf8Codeset[] = "utf8";
constexpr char kCodesetStart = '.';
constexpr char kModifierStart = '@';

// A message, put together in one buffer.
struct Message {
  int fd;
  size_t used;
  char text[kMessageRoom];
};

void Put(Message& m, char c) {
  // A line longer than the room goes out in parts.
  if (m.used == sizeof m.text) {
    WriteAll(m.fd, m.text, m.used);
    m.used = 0;
  }
  m.text[m.used++] = c;
}

// A byte as C writes it in octal: \ooo.
void PutOctal(Message& m, unsigned char c) {
  Put(m, '\\');
  Put(m, static_cast<char>('0' + (c >> 6)));
  Put(m, static_cast<char>('0' + ((c >> 3) & 7)));
  Put(m, static_cast<char>('0' + (c & 7)));
}

// The length of the well-formed UTF-8 sequence that s starts with, or 0
// where it starts none: a stray or overlong byte, a surrogate, past
// U+10FFFF, or cut short. The NUL that ends s is no continuation byte, so
// no look goes past it.
size_t Utf8Length(const unsigned char* s) {
  unsigned char c = s[0];
  size_t n = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0)
      low = 0xa0;  // no overlong form
    if (c == 0xed)
      high = 0x9f;  // no surrogate
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0)
      low = 0x90;  // no overlong form
    if (c == 0xf4)
      high = 0x8f;  // nothing past U+10FFFF
  }
  if (n == 0 || s[1] < low || s[1] > high)
    return 0;
  for (size_t i = 2; i < n; ++i) {
    if (s[i] < 0x80 || s[i] > 0xbf)
      return 0;
  }
  return n;
}

// Puts the character that s starts with, past ASCII: a well-formed UTF-8
// character as it is, but for a C1 control character, whose two bytes are
// escaped, as is a byte that starts no character. Returns how many bytes
// it took.
size_t PutNonAscii(Message& m, const unsigned char* s) {
  size_t n = Utf8Length(s);
  bool c1 = n > 0 && s[0] == kC1Lead && s[1] <= kLastC1Second;
  if (n == 0 || c1) {
    size_t escaped = n == 0 ? 1 : n;
    for (size_t k = 0; k < escaped; ++k)
      PutOctal(m, s[k]);
    return escaped;
  }
  for (size_t k = 0; k < n; ++k)
    Put(m, static_cast<char>(s[k]));
  return n;
}

// Puts s escaped, as WriteMessage says.
void PutEscaped(Message& m, const char* s, bool utf8) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; bytes[i] != '\0';) {
    unsigned char c = bytes[i];
    if (c >= kFirstNonAscii && utf8) {
      i += PutNonAscii(m, bytes + i);
      continue;
    }
    if (c == '\\') {
      Put(m, '\\');
      Put(m, '\\');
    } else if (c >= kFirstNamed && c <= kLastNamed) {
      Put(m, '\\');
      Put(m, kNamedEscapes[c - kFirstNamed]);
    } else if (c < ' ' || c >= kDelete) {
      // A control character, or a byte past ASCII outside UTF-8.
      PutOctal(m, c);
    } else {
      Put(m, static_cast<char>(c));
    }
    ++i;
  }
}

}  // namespace

// The commands set no locale of their own, so the name is read as it is;
// a terminal in any other character set may take a byte past ASCII, as
// 0x9b in Latin-1, for the start of a command.
bool LocaleIsUtf8() {
  const char* name = nullptr;
  for (const char* variable : kLocaleVariables) {
    name = getenv(variable);
    if (name != nullptr && name[0] != '\0')
      break;
  }
  const char* codeset = name == nullptr ? nullptr : strchr(name, kCodesetStart);
  if (codeset == nullptr)
    return false;
  const char* want = kUtf8Codeset;
  for (const char* c = codeset + 1; *c != '\0' && *c != kModifierStart; ++c) {
    if (*c == '-')
      continue;
    // By hand: tolower() would ask the locale that is being told.
    char lower =
        *c >= 'A' && *c <= 'Z' ? static_cast<char>(*c - 'A' + 'a') : *c;
    if (lower != *want)
      return false;
    ++want;
  }
  return *want == '\0';
}

void WriteMessage(int fd, const char* const parts[], size_t count, bool utf8) {
  // On the stack: a buffer of the process's own would take a page of its
  // data at every start, used or not.
  Message m;
  m.fd = fd;
  m.used = 0;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0)
      PutEscaped(m, kSeparator, utf8);
    PutEscaped(m, parts[i], utf8);
  }
  Put(m, '\n');
  WriteAll(m.fd, m.text, m.used);
}
