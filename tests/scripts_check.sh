#!/bin/sh
# The README's recipes for scripts, each marked <!-- recipe: NAME --> above
# its block, are in the man page's EXAMPLES word for word, and do what the
# text says when run as printed under set -e: in sh, in bash, and in bash
# with pipefail, in a folder that holds the FIFOs. Every recipe but drain
# itself is run after the drain recipe, which it is built on. The test
# holds each FIFO's writer itself, so nothing waits on timing.
#   scripts_check.sh SOURCE_DIR EAGERREAD
set -eu
src=$1 tool=$2
readme=$src/README.md man=$src/docs/eagerread.1
tmp=$(mktemp -d)
trap 'exec 3>&- 4>&-; rm -rf "$tmp"' EXIT
mkdir "$tmp/bin"
cp "$tool" "$tmp/bin/eagerread"
PATH=$tmp/bin:$PATH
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

recipes="drain drain-one loop find records stdin"
for name in $recipes; do
  recipe "$name" > "$tmp/$name.recipe"
  [ -s "$tmp/$name.recipe" ] || { echo "README.md has no recipe $name"; fail=1; continue; }
  found=0
  for block in "$tmp"/man-example.*.text; do
    cmp -s "$block" "$tmp/$name.recipe" && found=1
  done
  [ $found = 1 ] || { echo "the man page does not show the recipe $name as README.md does"; fail=1; }
done
[ $fail = 0 ] || exit 1
for name in $recipes; do
  { [ "$name" = drain ] || cat "$tmp/drain.recipe"; cat "$tmp/$name.recipe"; } > "$tmp/$name.sh"
done

# Calls that the recipes themselves do not make, each a script of its own
# after drain: OUT the script's standard output where that is a regular
# file, written or appended to; a regular FILE; names that begin with -
# or hold a backslash.
calls='to-stdout|drain events.fifo /dev/stdout
to-stdout-appended|printf "earlier\n" > appended.txt; exec >> appended.txt; drain events.fifo /dev/stdout
file-to-stdout|printf "abc\n" > data.txt; drain data.txt /dev/stdout
dashes|drain -n.fifo -n.out
backslash|drain "a\cb.fifo" pending.txt'
printf '%s\n' "$calls" | while IFS='|' read -r name call; do
  { cat "$tmp/drain.recipe"; printf '%s\n' "$call"; } > "$tmp/$name.sh"
done

# A fresh folder for one run, set up as the situation says, with standard
# input for the stdin recipe on descriptor 4:
#   live     events.fifo holds two records and its writer is still there
#   partial  the same, but the last record has no newline
#   none     events.fifo has never had a writer (stdin: an empty file)
#   missing  there is no FIFO at all
#   killed   events.fifo holds 3000 bytes, and the copy may write 1024
#   dashed   as live, but the FIFO is -n.fifo
#   escapes  as live, with records that hold backslashes
#   closed   standard input is closed
setup() {
  exec 3>&- 4>&-
  rm -rf "$tmp/run"
  mkdir "$tmp/run"
  cd "$tmp/run"
  case $1 in
    none) mkfifo events.fifo; : > empty; exec 4< empty ;;
    missing | closed) exec 4< /dev/null ;;
    dashed)
      mkfifo ./-n.fifo
      exec 3<> ./-n.fifo
      printf 'one\ntwo\n' >&3
      exec 4< ./-n.fifo ;;
    *)
      mkfifo events.fifo
      exec 3<> events.fifo
      case $1 in
        live) printf 'one\ntwo\n' >&3 ;;
        partial) printf 'one\ntwo' >&3 ;;
        killed) head -c 3000 /dev/zero | tr '\0' D >&3 ;;
        escapes) printf '%s\n' 'C:\new\table' 'stop\cHERE' >&3 ;;
      esac
      exec 4< events.fifo ;;
  esac
}

# run SHELL SCRIPT SITUATION: the script with a time limit, as the
# situation has it; its output goes to out and err in the run folder.
run() {
  status=0
  if [ "$3" = killed ]; then
    (ulimit -f 2; exec timeout 10 $1 "$2" <&4 > out 2> err) || status=$?
  elif [ "$3" = closed ]; then
    timeout 10 $1 "$2" <&- > out 2> err || status=$?
  else
    timeout 10 $1 "$2" <&4 > out 2> err || status=$?
  fi
}

# expect WHAT WANT GOT
expect() {
  if [ "$2" != "$3" ]; then
    printf '%s: %s\n  want: %s\n  got:  %s\n' "$case" "$1" "$2" "$3"
    fail=1
  fi
}

# recipe|situation|status|file|what it holds|standard error. The file is
# what the recipe fills, or out, its standard output; "-" leaves it
# unchecked, and "no file" means that the recipe made none. Contents and
# messages are printf formats.
table='drain-one|live|0|pending.txt|one\ntwo\n|
drain-one|partial|0|pending.txt|one\ntwo|
drain-one|none|0|pending.txt||
drain-one|missing|1|pending.txt||drain events.fifo: Open would block
drain-one|killed|1|-||drain events.fifo: killed by SIGXFSZ
loop|live|0|events.fifo.out|one\ntwo\n|
loop|partial|0|events.fifo.out|one\ntwo|
loop|none|0|events.fifo.out||
loop|missing|0|no file||
loop|killed|1|-||drain events.fifo: killed by SIGXFSZ
find|live|0|events.fifo.out|one\ntwo\n|
find|partial|0|events.fifo.out|one\ntwo|
find|none|0|events.fifo.out||
find|missing|0|no file||
find|killed|1|-||drain ./events.fifo: killed by SIGXFSZ
records|live|0|out|event: one\nevent: two\n|
records|partial|0|out|event: one\nevent: two\n|
records|none|0|out||
records|missing|1|out||drain events.fifo: Open would block
records|killed|1|-||drain events.fifo: killed by SIGXFSZ
stdin|live|0|input.txt|one\ntwo\n|
stdin|partial|0|input.txt|one\ntwo|
stdin|none|0|input.txt||
stdin|killed|1|-||drain /dev/stdin: killed by SIGXFSZ
stdin|closed|1|-||standard input is closed
records|escapes|0|out|event: C:\\new\\table\nevent: stop\\cHERE\n|
loop|dashed|0|-n.fifo.out|one\ntwo\n|
find|dashed|0|-n.fifo.out|one\ntwo\n|
dashes|dashed|0|-n.out|one\ntwo\n|
backslash|missing|1|pending.txt||drain a\\cb.fifo: Open would block
to-stdout|live|0|out|one\ntwo\n|
to-stdout|partial|0|out|one\ntwo|
to-stdout|none|0|out||
to-stdout-appended|live|0|appended.txt|one\ntwo\n|
file-to-stdout|missing|0|out|abc\n|'

for shell in sh bash 'bash -o pipefail'; do
  printf '%s\n' "$table" > "$tmp/table"
  while IFS='|' read -r name situation want_status file want want_err; do
    case="$shell, $name, $situation"
    setup "$situation"
    run "$shell" "$tmp/$name.sh" "$situation"
    expect status "$want_status" "$status"
    # dash reports a command that a signal killed on its own line.
    expect "standard error" "$(printf "$want_err")" \
      "$(grep -v -x 'File size limit exceeded' err || true)"
    case $file in
      -) ;;
      "no file")
        expect "files made" "events.fifo.out absent" \
          "events.fifo.out $([ -e events.fifo.out ] && echo present || echo absent)"
        expect "files made" "" "$(ls -A | grep -v -x -e out -e err || true)" ;;
      *) expect "$file" "$(printf "$want"; echo .)" "$(cat < "$file"; echo .)" ;;
    esac
  done < "$tmp/table"

  # drain keeps to itself, and says so where OUT cannot be cut.
  case="$shell, drain, the caller's variables"
  setup live
  { cat "$tmp/drain.recipe"; echo 'msg=a status=b err=c'
    echo 'drain events.fifo pending.txt'; echo 'echo "$msg $status $err"'; } > "$tmp/vars.sh"
  run "$shell" "$tmp/vars.sh" live
  expect output "a b c" "$(cat out)"
  case="$shell, drain, OUT a pipe"
  setup live
  { cat "$tmp/drain.recipe"; echo 'drain events.fifo /dev/stdout'; } > "$tmp/pipe.sh"
  status=0
  { timeout 10 $shell "$tmp/pipe.sh" 2> err || echo $? > status; } | cat > out
  expect status 1 "$(cat status 2>/dev/null || echo 0)"
  expect output "" "$(cat out)"
  expect "standard error" "drain events.fifo: /dev/stdout is not a regular file" "$(cat err)"
  expect "the FIFO, left unread" "$(printf 'one\ntwo')" "$(timeout 10 eagerread events.fifo 2>&1 | head -n 2)"
done
cd /
exit $fail
