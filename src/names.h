// How a name is shown in a message, so that the message stays one line
// and no name reaches a terminal as a command.
#ifndef EAGERREAD_NAMES_H_
#define EAGERREAD_NAMES_H_

#include <stddef.h>

// Whether messages are read in a UTF-8 locale, as the environment names
// it: LC_ALL, else LC_CTYPE, else LANG, the first that is set and not
// empty, with a codeset of UTF-8 in any case, with or without its dash.
// Unnamed, the locale is C.
bool LocaleIsUtf8();

// Writes the parts to fd joined by ": ", then a newline, in one write
// where the line fits 4096 bytes. Each part is shown escaped as C escapes
// it: a control character, a backslash, a byte that starts no UTF-8
// character and a C1 control character; outside UTF-8 every byte past
// ASCII too. A line that cannot be written has nobody to tell.
void WriteMessage(int fd, const char* const parts[], size_t count, bool utf8);

#endif  // EAGERREAD_NAMES_H_
