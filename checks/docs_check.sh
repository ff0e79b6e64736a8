#!/bin/sh
# The man pages render without a warning, carry the project's version,
# breaks no word across lines at 80 or 120 columns and fits 80, the
# README's sections come in reading order, and the man page and README
# show every message exactly as the tool prints it, and every text of a
# message or reason as the code holds it.
#   docs_check.sh SOURCE_DIR EAGERREAD VERSION EAGERDRAIN
set -eu
src=$1 tool=$2 version=$3 drain=$4
man=$src/docs/eagerread.1
fail=0

for man in "$src/docs/eagerread.1" "$src/docs/eagerdrain.1"; do
  warnings=$(groff -man -ww -z "$man" 2>&1)
  if [ -n "$warnings" ]; then
    echo "groff warns about $man:"; echo "$warnings"; fail=1
  fi

  # man renders a terminal of N columns with lines of N-2; a line that ends
  # in a letter and a hyphen has broken a word there.
  for columns in 80 120; do
    broken=$(groff -man -Tutf8 -P-cbou -rLL=$((columns - 2))n "$man" 2>/dev/null |
      grep -E '[[:alpha:]](‐|-)$' || true)
    if [ -n "$broken" ]; then
      echo "$man breaks words at $columns columns:"; echo "$broken"; fail=1
    fi
  done

  # Examples are not filled: each of their lines must fit a terminal of 80
  # columns as it is.
  wide=$(groff -man -Tascii -P-cbou -rLL=78n "$man" 2>/dev/null | awk 'length > 80')
  if [ -n "$wide" ]; then
    echo "$man has lines wider than 80 columns:"; echo "$wide"; fail=1
  fi

  if ! grep -m 1 '^\.TH' "$man" | grep -qF "\"eagerread $version\""; then
    echo "$man: .TH does not name eagerread $version"; fail=1
  fi
done
man=$src/docs/eagerread.1

# The README is a front page that reads in one pass: what a user needs
# first comes first, and where to read on comes last.
want_sections="Quick start
Usage
Messages and exit status
Install
Performance
Tests
Read on"
got_sections=$(sed -n 's/^## //p' "$src/README.md" | grep -x -F "$want_sections" || true)
if [ "$got_sections" != "$want_sections" ]; then
  echo "README.md's sections are not in reading order:"; echo "$got_sections"; fail=1
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
run() { timeout 10 "$tool" "$@" 2>&1 || true; }
usage=$(run)
{
  printf '%s\n' "$usage" | sed -n 1p | sed 's/^Usage: .* </</'
  printf '%s\n' "$usage" | sed -n 2p
  run "$tmp/missing"
  run "$tmp"
  timeout 10 "$tool" "$src/docs/eagerread.1" 2>&1 >/dev/full || true
  printf 'x\n' > "$tmp/self"
  timeout 10 "$tool" "$tmp/self" 2>&1 >>"$tmp/self" || true
} > "$tmp/messages"

while IFS= read -r message; do
  for doc in "$man" "$src/README.md"; do
    if ! grep -qF -- "$message" "$doc"; then
      echo "$doc does not show the message: $message"; fail=1
    fi
  done
done < "$tmp/messages"

# eagerdrain's own lines, as it prints them, in its page and the README;
# the page shows what varies in italics, so only the fixed part is looked
# for there.
{
  timeout 10 "$drain" 2>&1 | sed -n 2p
  timeout 10 "$drain" "$src/docs/eagerdrain.1" 2>&1 >/dev/full | sed 's/: [^:]*$//'
  timeout 10 "$drain" -- "$tmp" 2>&1 | sed 's/: [^:]*$//; s/^eagerdrain: .*/eagerdrain: /' 
} > "$tmp/drain-messages"
while IFS= read -r message; do
  for doc in "$src/docs/eagerdrain.1" "$src/README.md"; do
    plain=$(groff -man -Tascii -P-cbou -rLL=200n "$doc" 2>/dev/null || cat "$doc")
    case $doc in *.md) plain=$(cat "$doc") ;; esac
    if ! printf '%s\n' "$plain" | grep -qF -- "$message"; then
      echo "$doc does not show eagerdrain's line: $message"; fail=1
    fi
  done
done < "$tmp/drain-messages"

# Every text of a message, as the code holds it: each string literal with
# a space in it that is given to a function that writes a message, or
# returned as a reason, in eagerread's road and in eagerdrain's. A text
# changed in the code alone, even one that no run above reaches, is not
# found in the documents.
texts() {
  grep -hE '(Say|UsageError|Fail|Refuse|OutputString)\(|return "|kUsage\[\] =' "$@" |
    grep -oE '"([^"\\]|\\.)*"' | sed 's/^"//; s/"$//; s/\\n$//' | grep ' ' |
    sed 's/^ *//; s/ *$//'
}
# Whether file holds text as a whole: not as the start of a longer word.
shows() {
  pattern=$(printf '%s' "$2" | sed 's/[][\\.*^$/+?(){}|]/\\&/g')
  grep -qE -- "(^|[^[:alnum:]])$pattern([^[:alnum:]]|\$)" "$1"
}
texts "$src/src/main.cc" > "$tmp/texts-eagerread"
texts "$src/src/eagerdrain.cc" "$src/src/drain.cc" > "$tmp/texts-eagerdrain"
for command in eagerread eagerdrain; do
  page=$src/docs/$command.1
  # The code must give texts to look for: a rename of the functions above
  # would leave nothing to check.
  if [ "$(wc -l < "$tmp/texts-$command")" -lt 4 ]; then
    echo "docs_check.sh finds no messages in $command's code:"
    cat "$tmp/texts-$command"; fail=1
  fi
  groff -man -Tascii -P-cbou -rLL=200n "$page" > "$tmp/rendered" 2>/dev/null
  while IFS= read -r text; do
    if ! shows "$page" "$text" && ! shows "$tmp/rendered" "$text"; then
      echo "$page does not show $command's text: $text"; fail=1
    fi
    if ! shows "$src/README.md" "$text"; then
      echo "README.md does not show $command's text: $text"; fail=1
    fi
  done < "$tmp/texts-$command"
done
exit $fail
