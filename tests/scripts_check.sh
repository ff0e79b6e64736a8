#!/bin/sh
# The README's recipes for scripts, each marked <!-- recipe: NAME --> above
# its block, are in the man page's EXAMPLES word for word, and do what the
# text says when run as printed: in dash, bash, bash --posix, bash with
# pipefail, busybox sh and zsh as sh, each with set -e and with the
# caller's options set +e -Cuf, in a folder that holds the FIFOs. Every
# recipe but drain itself is run after the drain recipe, which it is
# built on. The test holds each FIFO's writer itself, so nothing waits on
# timing. Each outside command a recipe runs is made to fail in a row of
# its own, by a shim earlier in PATH. A shell that is missing is skipped.
#   scripts_check.sh SOURCE_DIR EAGERREAD
set -eu
src=$1 tool=$2
readme=$src/README.md man=$src/docs/eagerread.1
tmp=$(mktemp -d)
trap 'exec 3>&- 4>&-; rm -rf "$tmp"' EXIT
# The unprivileged run reaches the tool, the scripts and its folder.
chmod 755 "$tmp"
mkdir "$tmp/bin" "$tmp/tmpdir"
chmod 1777 "$tmp/tmpdir"
cp "$tool" "$tmp/bin/eagerread"
chmod 755 "$tmp/bin/eagerread"
PATH=$tmp/bin:$PATH
# drain's own copies go here, so that what it leaves behind shows.
TMPDIR=$tmp/tmpdir
export TMPDIR
fail=0

# The outside commands that the recipes run, each with a shim that fails
# as the real one does, saying so.
outside="tail wc truncate mktemp cat rm find"
for cmd in $outside; do
  mkdir -p "$tmp/broken/$cmd"
  printf '#!/bin/sh\necho "%s: failed" >&2\nexit 1\n' "$cmd" > "$tmp/broken/$cmd/$cmd"
  chmod 755 "$tmp/broken/$cmd/$cmd"
done
# busybox sh runs with busybox's own commands, as on a system of busybox
# alone: its truncate, for one, takes no relative size.
if command -v busybox >/dev/null; then
  mkdir "$tmp/busybox"
  for cmd in $outside; do ln -s "$(command -v busybox)" "$tmp/busybox/$cmd"; done
fi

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
# Calls that the recipes themselves do not make, each a script of its own
# after drain: OUT the script's standard output, written or appended to;
# a regular FILE; names that begin with - or hold a backslash; an OUT
# that noclobber would keep, with the caller's descriptor 9 on a lock
# file, before and after a second loop over the same FIFOs; a umask that
# makes OUT read-only.
calls='to-stdout|drain events.fifo /dev/stdout
to-stdout-appended|printf "earlier\n" >| appended.txt; exec >> appended.txt; drain events.fifo /dev/stdout
file-to-stdout|printf "abc\n" >| data.txt; drain data.txt /dev/stdout
dashes|drain -n.fifo -n.out
backslash|drain "a\cb.fifo" pending.txt
noclobber|set -C; printf "old\n" >| pending.txt; drain events.fifo pending.txt
lock|set -C; exec 9>> lock; printf "old\n" >| events.fifo.out; loop; printf "three\n" >&3; loop
umask|umask 0277; drain events.fifo pending.txt'

# The options a caller may have set when it runs the recipes: set -e, as
# the drain recipe sets it, and none of it, with noclobber, unset
# variables an error and globbing off.
for options in -e +e; do
  mkdir "$tmp/$options"
  option_line="set $options"
  [ "$options" = +e ] && option_line="set +e -Cuf"
  for name in $recipes; do
    { [ "$name" = drain ] || { cat "$tmp/drain.recipe"; echo "$option_line"; }
      cat "$tmp/$name.recipe"; } > "$tmp/$options/$name.sh"
  done
  # Each call may run the loop recipe, as the function loop.
  printf '%s\n' "$calls" | while IFS='|' read -r name call; do
    { cat "$tmp/drain.recipe"; echo "$option_line"; echo 'loop() {'
      cat "$tmp/loop.recipe"; echo '}'; printf '%s\n' "$call"; } > "$tmp/$options/$name.sh"
  done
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
# A situation may end in :COMMAND, one of the outside commands, which
# then fails, or in :nobody, for a run as the user nobody where the test
# runs as root, so that permission bits apply.
setup() {
  exec 3>&- 4>&-
  rm -rf "$tmp/run"
  find "$tmp/tmpdir" -mindepth 1 -delete
  mkdir "$tmp/run"
  chmod 777 "$tmp/run"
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

# run SHELL SCRIPT SITUATION MOD: the script with a time limit, as the
# situation and its modifier have it; its output goes to out and err in
# the run folder.
run() {
  status=0
  run_path=$PATH
  [ "$1" = "busybox sh" ] && run_path=$tmp/busybox:$run_path
  [ -n "${4-}" ] && [ -d "$tmp/broken/$4" ] && run_path=$tmp/broken/$4:$run_path
  as=""
  [ "${4-}" = nobody ] && [ "$(id -u)" = 0 ] &&
    as="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  if [ "$3" = killed ]; then
    (ulimit -f 2; PATH=$run_path exec timeout 10 $1 "$2" <&4 > out 2> err) ||
      status=$?
  elif [ "$3" = closed ]; then
    PATH=$run_path timeout 10 $1 "$2" <&- > out 2> err || status=$?
  else
    PATH=$run_path timeout 10 $as $1 "$2" <&4 > out 2> err || status=$?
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
drain-one|killed|1|pending.txt||drain events.fifo: killed by SIGXFSZ
loop|live|0|events.fifo.out|one\ntwo\n|
loop|partial|0|events.fifo.out|one\ntwo|
loop|none|0|events.fifo.out||
loop|missing|0|no file||
loop|killed|1|events.fifo.out||drain events.fifo: killed by SIGXFSZ
find|live|0|events.fifo.out|one\ntwo\n|
find|partial|0|events.fifo.out|one\ntwo|
find|none|0|events.fifo.out||
find|missing|0|no file||
find|killed|1|events.fifo.out||drain ./events.fifo: killed by SIGXFSZ
records|live|0|out|event: one\nevent: two\n|
records|partial|0|out|event: one\nevent: two\n|
records|none|0|out||
records|missing|1|out||drain events.fifo: Open would block
records|killed|1|out||drain events.fifo: killed by SIGXFSZ
stdin|live|0|input.txt|one\ntwo\n|
stdin|partial|0|input.txt|one\ntwo|
stdin|none|0|input.txt||
stdin|killed|1|input.txt||drain /dev/stdin: killed by SIGXFSZ
stdin|closed|1|-||standard input is closed
records|escapes|0|out|event: C:\\new\\table\nevent: stop\\cHERE\n|
loop|dashed|0|-n.fifo.out|one\ntwo\n|
find|dashed|0|-n.fifo.out|one\ntwo\n|
dashes|dashed|0|-n.out|one\ntwo\n|
backslash|missing|1|pending.txt||drain a\\cb.fifo: Open would block
to-stdout|live|1|out||drain events.fifo: /dev/stdout is standard output
to-stdout-appended|live|1|appended.txt|earlier\n|drain events.fifo: /dev/stdout is standard output
file-to-stdout|missing|1|out||drain data.txt: /dev/stdout is standard output
noclobber|live|0|pending.txt|one\ntwo\n|
noclobber|missing|1|pending.txt||drain events.fifo: Open would block
lock|live|0|events.fifo.out|three\n|
umask|live:nobody|0|pending.txt|one\ntwo\n|
umask|missing:nobody|1|pending.txt||drain events.fifo: Open would block
drain-one|live:mktemp|1|pending.txt||mktemp: failed\ndrain events.fifo: cannot make a temporary file
drain-one|live:tail|1|pending.txt||tail: failed\ndrain events.fifo: cannot read the copy
drain-one|missing:tail|1|pending.txt||tail: failed\ndrain events.fifo: cannot read the copy
drain-one|live:wc|1|pending.txt||wc: failed\ndrain events.fifo: cannot measure the copy
drain-one|live:truncate|1|pending.txt||truncate: failed\ndrain events.fifo: cannot cut it
drain-one|live:cat|1|pending.txt||cat: failed\ndrain events.fifo: cannot write pending.txt
drain-one|live:rm|0|pending.txt|one\ntwo\n|rm: failed
records|live:cat|1|out||cat: failed\ndrain events.fifo: cannot write events.txt
find|live:find|1|-||find: failed'

shells="sh bash 'bash -o pipefail' 'bash --posix' 'busybox sh' 'zsh --emulate sh'"
eval "set -- $shells"
for shell; do
  if ! command -v "${shell%% *}" >/dev/null; then
    echo "skipped: ${shell%% *} is not installed"
    continue
  fi
  for options in -e +e; do
    printf '%s\n' "$table" > "$tmp/table"
    while IFS='|' read -r name situation want_status file want want_err; do
      case="$shell, set $options, $name, $situation"
      mod=${situation#*:}
      [ "$mod" = "$situation" ] && mod=""
      situation=${situation%%:*}
      setup "$situation"
      run "$shell" "$tmp/$options/$name.sh" "$situation" "$mod"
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
      [ "$name" = lock ] && expect "the lock file" "." "$(cat lock; echo .)"
      [ "$mod" = rm ] ||
        expect "temporary files left" "" "$(ls -A "$tmp/tmpdir")"
    done < "$tmp/table"
  done

  # drain keeps to itself, and says so where OUT cannot be cut.
  case="$shell, drain, the caller's variables"
  setup live
  { cat "$tmp/drain.recipe"; echo 'msg=a status=b err=c file=d copy=e'
    echo 'drain events.fifo pending.txt'
    echo 'echo "$msg $status $err $file $copy"'; } > "$tmp/vars.sh"
  run "$shell" "$tmp/vars.sh" live
  expect output "a b c d e" "$(cat out)"
  case="$shell, drain, OUT a pipe"
  setup live
  { cat "$tmp/drain.recipe"; echo 'drain events.fifo /dev/stdout'; } > "$tmp/pipe.sh"
  status=0
  { PATH=$run_path timeout 10 $shell "$tmp/pipe.sh" 2> err || echo $? > status; } | cat > out
  expect status 1 "$(cat status 2>/dev/null || echo 0)"
  expect output "" "$(cat out)"
  expect "standard error" "drain events.fifo: /dev/stdout is not a regular file" "$(cat err)"
  expect "the FIFO, left unread" "$(printf 'one\ntwo')" "$(timeout 10 eagerread events.fifo 2>&1 | head -n 2)"
done
cd /
exit $fail
