#!/bin/sh
# The README's recipes for scripts, each marked <!-- recipe: NAME --> above
# its block, are in the man page's EXAMPLES word for word, and do what the
# text says when run as printed, in sh and in bash, in a folder that
# holds the FIFOs. The test holds each FIFO's writer itself, so nothing
# waits on timing.
#   scripts_check.sh SOURCE_DIR EAGERREAD
set -eu
src=$1 tool=$2
readme=$src/README.md man=$src/docs/eagerread.1
tmp=$(mktemp -d)
trap 'exec 3>&- 4>&-; rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cp "$tool" "$tmp/bin/eagerread"
PATH=$tmp/bin:$PATH
msg="Normally I'd block, but you told me not to"
fail=0

recipe() {
  awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { found = 1; next }
    found && /^```sh$/ { in_block = 1; next }
    in_block && /^```$/ { exit }
    in_block' "$readme"
}

# The man page's example blocks, one file each, with its escapes undone.
awk -v dir="$tmp" '
  /^\.EX$/ { n++; file = dir "/man-example." n; next }
  /^\.EE$/ { file = ""; next }
  file != "" { print > file }' "$man"
for block in "$tmp"/man-example.*; do
  sed -e 's/\\-/-/g' -e "s/\\\\(aq/'/g" -e 's/\\e/\\/g' "$block" > "$block.text"
done

# A fresh folder for one run of a recipe.
folder() {
  exec 3>&- 4>&-
  rm -rf "$tmp/run"
  mkdir "$tmp/run"
  cd "$tmp/run"
}

# run SHELL NAME [< input]: the recipe as printed, with a time limit; its
# output goes to out, err and status in the run folder.
run() {
  status=0
  timeout 10 "$1" "$tmp/$2.sh" > out 2> err || status=$?
  echo "$status" > status
}

# expect WHAT WANT GOT
expect() {
  if [ "$2" != "$3" ]; then
    printf '%s: %s\n  want: %s\n  got:  %s\n' "$case" "$1" "$2" "$3"
    fail=1
  fi
}

for name in set-e loop xargs pipeline stdin; do
  recipe "$name" > "$tmp/$name.sh"
  [ -s "$tmp/$name.sh" ] || { echo "README.md has no recipe $name"; fail=1; continue; }
  found=0
  for block in "$tmp"/man-example.*.text; do
    cmp -s "$block" "$tmp/$name.sh" && found=1
  done
  [ $found = 1 ] || { echo "the man page does not show the recipe $name as README.md does"; fail=1; }
done

for shell in sh bash; do
  # set -e: a FIFO with a writer gives its data without the message, and
  # the script goes on; one with no writer gives nothing; a missing one
  # fails the script, saying why.
  case="$shell set-e, writer still there"
  folder; mkfifo events.fifo; exec 3<>events.fifo; printf 'one\ntwo' >&3
  run "$shell" set-e
  expect status 0 "$(cat status)"; expect data "$(printf 'one\ntwo')" "$(cat pending.txt)"
  case="$shell set-e, no writer"
  folder; mkfifo events.fifo
  run "$shell" set-e
  expect status 0 "$(cat status)"; expect data "" "$(cat pending.txt)"
  case="$shell set-e, missing"
  folder
  run "$shell" set-e
  expect status 1 "$(cat status)"
  expect "standard error" "drain events.fifo: Open would block" "$(cat err)"

  case="$shell loop"
  folder; mkfifo a.fifo b.fifo; : > c.fifo; exec 3<>a.fifo; printf 'x' >&3
  run "$shell" loop
  expect output "$(printf '%s\n' 'a.fifo: nothing more for now, or unreadable' \
    'b.fifo: no writer left, or none ever opened it')" "$(cat out)"
  expect "a.fifo.out" "x$msg" "$(cat a.fifo.out)"
  [ ! -e c.fifo.out ] || expect "c.fifo.out" "absent" "present"
  case="$shell loop, no FIFO"
  folder
  run "$shell" loop
  expect status 0 "$(cat status)"; expect output "" "$(cat out)"
  [ ! -e '*.fifo.out' ] || expect "*.fifo.out" "absent" "present"

  case="$shell xargs"
  folder; mkfifo a.fifo b.fifo; exec 3<>a.fifo; printf 'x' >&3
  run "$shell" xargs
  expect status 123 "$(cat status)"
  expect "a.fifo.out" "x$msg" "$(cat a.fifo.out)"
  expect "b.fifo.out" "" "$(cat b.fifo.out)"

  for data in 'one\ntwo' 'one\ntwo\n'; do
    case="$shell pipeline, $data"
    folder; mkfifo events.fifo; exec 3<>events.fifo; printf "$data" >&3
    run "$shell" pipeline
    expect output "$(printf 'event: one\nevent: two')" "$(cat out)"
  done

  case="$shell stdin, a FIFO with a writer"
  folder; mkfifo in.fifo; exec 3<>in.fifo; printf 'queued\n' >&3
  exec 4<in.fifo
  status=0
  timeout 10 "$shell" "$tmp/stdin.sh" <&4 || status=$?
  expect status 255 "$status"; expect data "$(printf 'queued\n%s' "$msg")" "$(cat input.txt)"
  case="$shell stdin, a file"
  folder; printf 'filed\n' > in.txt
  status=0
  timeout 10 "$shell" "$tmp/stdin.sh" < in.txt || status=$?
  expect status 0 "$status"; expect data filed "$(cat input.txt)"
done
cd /
exit $fail
