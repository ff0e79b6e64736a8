#!/bin/sh
# The recipes for scripts of the guide, docs/guide.md, each marked
# <!-- recipe: NAME --> above
# its block, do what the text says when run as printed: in dash, bash,
# bash --posix, bash with pipefail, busybox sh, zsh as sh, plain zsh, mksh
# and ksh93, each with set -e and with the caller's options set +e -Cuf,
# in a folder that holds the FIFOs. The test holds each FIFO's writer
# itself, as the service that owns it would, so nothing waits on timing.
# Records are also drained across ten runs, with writers that open the
# FIFO once per event and split a record across each drain, after failed
# runs, two runs at once, and on a full file system: every record is used
# at least once and whole, and once where no handler failed. A record
# with no newline joins the next, and a log moved while drains run keeps
# every line whole. The Python and Makefile examples and the README's
# first steps run as printed too: the collector after a failed drain, a
# drain ended by a signal, a full file system, and SIGTERM to it and its
# drain at once, as systemctl stop sends it. systemd-analyze verifies the
# units where it is installed. A shell or tool that is missing is skipped.
#   scripts_check.sh SOURCE_DIR EAGERDRAIN EAGERREAD
set -eu
src=$1 drain=$2 reader=$3
readme=$(cd "$src" && pwd)/README.md
guide=$(cd "$src" && pwd)/docs/guide.md
tmp=$(mktemp -d)
trap 'exec 3>&- 4>&-; rm -rf "$tmp"' EXIT
# The unprivileged run reaches the tool, the scripts and its folder.
chmod 755 "$tmp"
mkdir "$tmp/bin"
cp "$drain" "$tmp/bin/eagerdrain"
cp "$reader" "$tmp/bin/eagerread"
chmod 755 "$tmp/bin/eagerdrain" "$tmp/bin/eagerread"
PATH=$tmp/bin:$PATH
fail=0

# block KIND NAME: the block below <!-- KIND: NAME -->, in the README or
# the guide.
block() {
  cat "$readme" "$guide" | awk -v marker="<!-- $1: $2 -->" '
    $0 == marker { found = 1; next }
    found && /^```[a-z]+$/ { in_block = 1; next }
    in_block && /^```$/ { exit }
    in_block'
}

# The outside commands that the recipes run, each with a shim that fails
# as the real one does, saying so. The shells themselves are run by their
# full paths, so that a shim named sh stands only for the one find runs.
for cmd in find sh eagerdrain mv rm flock; do
  mkdir -p "$tmp/broken/$cmd"
  printf '#!/bin/sh\necho "%s: failed" >&2\nexit 1\n' "$cmd" > "$tmp/broken/$cmd/$cmd"
  chmod 755 "$tmp/broken/$cmd/$cmd"
done

recipes="loop find log records stdin"
for name in $recipes; do
  block recipe "$name" > "$tmp/$name.recipe"
  [ -s "$tmp/$name.recipe" ] || { echo "neither README.md nor the guide has recipe $name"; fail=1; }
done
[ $fail = 0 ] || exit 1
for options in -e +e; do
  mkdir "$tmp/$options"
  option_line="set $options"
  [ "$options" = +e ] && option_line="set +e -Cuf"
  for name in $recipes; do
    { echo "$option_line"; cat "$tmp/$name.recipe"; } > "$tmp/$options/$name.sh"
  done
done

# A fresh folder for one run, set up as the situation says, with standard
# input on descriptor 4:
#   live     events.fifo holds two records and its writer is still there
#   partial  the same, but the last record has no newline
#   none     events.fifo has never had a writer (stdin: an empty file)
#   missing  there is no FIFO at all
#   newline  as live, but the FIFO's name holds a newline
#   locked   as live, but only root may read the FIFO
#   killed   events.fifo holds 3000 bytes, and the copy may write 1024
#   closed   standard input is closed
# events.log holds a line before every run. A situation may end in
# :nobody, for a run as the user nobody where the test runs as root, so
# that permission bits apply; in :umask, for a run under umask 077; or in
# :COMMAND, one of the outside commands, which then fails.
setup() {
  exec 3>&- 4>&-
  rm -rf "$tmp/run"
  mkdir "$tmp/run"
  chmod 777 "$tmp/run"
  cd "$tmp/run"
  printf 'earlier\n' > events.log
  chmod 666 events.log
  fifo=events.fifo
  [ "$1" = newline ] && fifo=$(printf 'a\nb.fifo')
  case $1 in
    none) mkfifo "$fifo"; : > empty; exec 4< empty ;;
    missing | closed) exec 4< /dev/null ;;
    *)
      mkfifo "$fifo"
      exec 3<> "$fifo"
      case $1 in
        partial) printf 'one\ntwo' >&3 ;;
        killed) head -c 3000 /dev/zero | tr '\0' D >&3 ;;
        *) printf 'one\ntwo\n' >&3 ;;
      esac
      [ "$1" = locked ] && chmod 600 "$fifo"
      exec 4< "$fifo" ;;
  esac
}

# runner SHELL: how to run SHELL, by its full path and with its options;
# fails where it is not installed.
runner() {
  shell_path=$(command -v "${1%% *}") || return 1
  printf '%s\n' "$shell_path${1#"${1%% *}"}"
}

# run SHELL SCRIPT SITUATION MOD: the script with a time limit, as the
# situation and its modifier have it; its output goes to out and err in
# the run folder.
run() {
  status=0
  as=""
  [ "${4-}" = nobody ] && [ "$(id -u)" = 0 ] &&
    as="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  run_path=$PATH
  [ -n "${4-}" ] && [ -d "$tmp/broken/$4" ] && run_path=$tmp/broken/$4:$PATH
  mask=022
  [ "${4-}" = umask ] && mask=077
  shell=$(runner "$1")
  if [ "$3" = killed ]; then
    (ulimit -f 2; umask $mask; PATH=$run_path exec timeout 10 $shell "$2" <&4 > out 2> err) ||
      status=$?
  elif [ "$3" = closed ]; then
    (umask $mask; PATH=$run_path exec timeout 10 $shell "$2" <&- > out 2> err) || status=$?
  else
    (umask $mask; PATH=$run_path exec timeout 10 $as $shell "$2" <&4 > out 2> err) ||
      status=$?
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
# unchecked, and "no file" means that the recipe made none. Names,
# contents and messages are printf formats. A failed status is 1, or
# anything but 0 where it says "fails".
table='loop|live|0|events.fifo.spool|one\ntwo\n|
loop|partial|0|events.fifo.spool|one\ntwo|
loop|none|0|events.fifo.spool||
loop|missing|0|no file||
loop|locked:nobody|1|-||eagerdrain: events.fifo: Permission denied
loop|killed|1|-||
find|live|0|events.fifo.spool|one\ntwo\n|
find|partial|0|events.fifo.spool|one\ntwo|
find|newline|0|a\nb.fifo.spool|one\ntwo\n|
find|missing|0|no file||
find|locked:nobody|fails|-||eagerdrain: ./events.fifo: Permission denied
log|live|0|events.log|earlier\none\ntwo\n|
log|partial|0|events.log|earlier\none\ntwo|
log|missing|1|events.log|earlier\n|eagerdrain: events.fifo: No such file or directory
records|live|0|out|event: one\nevent: two\n|
records|partial|0|out|event: one\n|
records|partial|0|events.spool|two|
records|none|0|out||
records|missing|1|out||eagerdrain: events.fifo: No such file or directory
records|killed|1|out||
stdin|live|0|input.txt|one\ntwo\n|
stdin|none|0|input.txt||
stdin|closed|1|input.txt||eagerdrain: -: Bad file descriptor
loop|live:umask|0|events.fifo.spool|one\ntwo\n|
find|live:umask|0|events.fifo.spool|one\ntwo\n|
log|live:umask|0|events.log|earlier\none\ntwo\n|
records|live:umask|0|out|event: one\nevent: two\n|
stdin|live:umask|0|input.txt|one\ntwo\n|
loop|live:eagerdrain|1|-||eagerdrain: failed
find|live:find|fails|-||find: failed
find|live:sh|fails|-||sh: failed
log|live:eagerdrain|1|events.log|earlier\n|eagerdrain: failed
records|live:eagerdrain|1|out||eagerdrain: failed
records|live:mv|1|events.spool|one\ntwo\n|mv: failed
records|live:rm|1|out|event: one\nevent: two\n|rm: failed
records|partial:umask|0|events.spool|two|
loop|live:flock|1|-||flock: failed
find|live:flock|fails|-||flock: failed
log|live:flock|1|events.log|earlier\n|flock: failed
records|live:flock|1|out||flock: failed
stdin|live:eagerdrain|1|-||eagerdrain: failed'

shells="sh bash 'bash -o pipefail' 'bash --posix' 'busybox sh' 'zsh --emulate sh' zsh mksh ksh93"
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
      if [ "$want_status" = fails ]; then
        [ "$status" != 0 ] || expect status "not 0" "$status"
      else
        expect status "$want_status" "$status"
      fi
      # Shells report a command that a signal killed in words of their own.
      [ "$situation" = killed ] ||
        expect "standard error" "$(printf "$want_err")" "$(cat err)"
      case $file in
        -) ;;
        "no file")
          expect "files made" "" "$(ls -A | grep -v -x -e out -e err -e events.log || true)" ;;
        *) expect "$file" "$(printf "$want"; echo .)" "$(cat < "$(printf "$file")"; echo .)" ;;
      esac
      # Under umask 077 a file the recipe makes is its owner's alone.
      if [ "$mod" = umask ] && [ "$file" != out ] && [ "$file" != events.log ]; then
        expect "mode of $file" 600 "$(stat -c %a "$(printf "$file")")"
      fi
      # The stream holds the data alone: no message ever lands in a file.
      ! grep -q -r "block" . 2>/dev/null || expect "a message in the data" "" "$(grep -r block .)"
    done < "$tmp/table"
  done
done

# put TEXT: one writer's write of TEXT, opening the FIFO for it alone, as
# a writer that opens it once per event does, and waiting no longer than
# the time limit for a reader; stream keeps every byte written, in order.
put() {
  timeout 10 sh -c 'printf "%s" "$1" > events.fifo' sh "$1" ||
    echo "a writer found no reader for: $1" >> err
  printf '%s' "$1" >> stream
}

# rounds DRAIN: ten rounds in which writer a writes a whole record, and
# writer b the first half of one, before DRAIN runs; b writes the rest
# after it, so that every drain ends mid-record. A last DRAIN takes what
# is left. Standard output of every drain is appended to all.out.
rounds() {
  : > stream
  : > all.out
  i=1
  while [ $i -le 10 ]; do
    put "a$i whole
"
    put "b$i first half, "
    $1 >> all.out 2>> err || echo "drain $i failed" >> err
    put "second half
"
    i=$((i + 1))
  done
  $1 >> all.out 2>> err || echo "last drain failed" >> err
}

# Records across drains, each drain a process of its own, while the test
# holds the FIFO as the service that owns it does: every record arrives
# once, whole, in order, where the writers open the FIFO once per event
# and a record is written in two steps with a drain between them.
for shell; do
  shell_run=$(runner "$shell") || continue
  for options in -e +e; do
    for name in records log; do
      case="$shell, set $options, $name, ten drains"
      setup live
      # The records the setup wrote are not this case's.
      eagerdrain events.fifo > /dev/null
      : > events.log
      rounds "timeout 10 $shell_run $tmp/$options/$name.sh"
      expect "standard error" "" "$(cat err)"
      if [ $name = records ]; then
        expect "records" "$(sed 's/^/event: /' stream)" "$(cat all.out)"
        expect "spool" "" "$(cat events.spool)"
      else
        expect "log" "$(cat stream)" "$(cat events.log)"
      fi
    done
  done
done

# each_shell CASES SHELL...: the function CASES in each SHELL that is
# installed, with each set of options, as shell_run and options say.
each_shell() {
  cases=$1
  shift
  for shell; do
    shell_run=$(runner "$shell") || continue
    for options in -e +e; do "$cases"; done
  done
}

# records OUT [DIR]: one run of the records recipe in the case's shell,
# appending to OUT and err, with DIR first in PATH where it is given; its
# status in status.
records() {
  status=0
  (PATH=${2:+$2:}$PATH exec timeout 10 $shell_run "$tmp/$options/records.sh" >> "$1" 2>> err) ||
    status=$?
}

# A run that fails, followed by one that succeeds: a drain that fails
# leaves the spool for the next run, which hands every record over once;
# a handler that fails leaves its batch, handed over again by the next
# run, and loses nothing.
failed_then_good() {
  case="$shell, set $options, records, a failed drain then a good one"
  setup live
  printf 'three\n' >&3
  records out "$tmp/broken/eagerdrain"
  expect status 1 "$status"
  printf 'four\n' >&3
  records out
  expect status 0 "$status"
  expect records "$(printf 'event: one\nevent: two\nevent: three\nevent: four')" "$(cat out)"

  case="$shell, set $options, records, a failed handler then a good one"
  setup live
  records /dev/full
  expect status 1 "$status"
  expect batch "$(printf 'one\ntwo')" "$(cat events.batch)"
  printf 'three\n' >&3
  records out
  records out
  expect records "$(printf 'event: one\nevent: two\nevent: three')" "$(cat out)"
}
each_shell failed_then_good "$@"

# Two runs of the records recipe at once, five times over, while the
# FIFO fills: the lock lets one drain at a time, and no record is handed
# over twice or lost. A record with no newline joins what the next writer
# writes, as the guide says.
at_once() {
  case="$shell, set $options, records, two runs at once"
  setup live
  : > out.a
  : > out.b
  printf 'one\ntwo\n' > stream
  i=1
  while [ $i -le 5 ]; do
    printf 'r%s-a\nr%s-b\n' $i $i >&3
    printf 'r%s-a\nr%s-b\n' $i $i >> stream
    (records out.a; exit $status) &
    first=$!
    (records out.b; exit $status) &
    second=$!
    wait $first || echo "a run failed" >> err
    wait $second || echo "a run failed" >> err
    i=$((i + 1))
  done
  expect "standard error" "" "$(cat err)"
  expect "each record once" "$(sed 's/^/event: /' stream | sort)" "$(sort out.a out.b)"

  case="$shell, set $options, records, a record with no newline"
  setup missing
  mkfifo events.fifo
  exec 3<> events.fifo
  printf 'no-newline' >&3
  printf 'other-writer\n' >&3
  records out
  expect status 0 "$status"
  expect records "event: no-newlineother-writer" "$(cat out)"
}
each_shell at_once "$@"

# A run killed by SIGKILL before each step that lets go of something: its
# lock is gone with it, and the next runs hand every record over at least
# once: once where it died before the batch was taken, and the batch again,
# then the FIFO's rest, where it died before letting the batch go.
mkdir -p "$tmp/killing/mv" "$tmp/killing/rm"
for cmd in mv rm; do
  printf '#!/bin/sh\nkill -KILL $PPID\nexit 1\n' > "$tmp/killing/$cmd/$cmd"
  chmod 755 "$tmp/killing/$cmd/$cmd"
done
killed() {
  for step in mv rm; do
    case="$shell, set $options, records, killed at $step"
    setup live
    records out "$tmp/killing/$step"
    [ $status != 0 ] || expect status "not 0" "$status"
    printf 'three\n' >&3
    records out
    expect status 0 "$status"
    records out
    expect status 0 "$status"
    if [ $step = mv ]; then
      expect records "$(printf 'event: one\nevent: two\nevent: three')" "$(cat out)"
    else
      expect records "$(printf 'event: one\nevent: two\nevent: one\nevent: two\nevent: three')" \
        "$(cat out)"
    fi
  done
}
each_shell killed "$@"

# The log, moved while drains run, as the guide allows: every line is in
# one of the logs, once and whole.
rotated() {
  case="$shell, set $options, log, rotated while drains run"
  setup missing
  mkfifo events.fifo
  exec 3<> events.fifo
  : > stream
  (
    i=1
    while [ $i -le 20 ]; do
      timeout 10 $shell_run "$tmp/$options/log.sh" 2>> err || echo "drain $i failed" >> err
      i=$((i + 1))
    done
  ) &
  drains=$!
  i=1
  while [ $i -le 40 ]; do
    printf 'line %s of the log, whole\n' $i >&3
    printf 'line %s of the log, whole\n' $i >> stream
    [ $((i % 10)) = 0 ] && { mv events.log "events.log.$i" 2>/dev/null || :; }
    i=$((i + 1))
  done
  wait $drains
  timeout 10 $shell_run "$tmp/$options/log.sh" 2>> err || echo "last drain failed" >> err
  expect "standard error" "" "$(cat err)"
  expect "every line once" "$(sort stream)" "$(cat events.log* | grep -v '^earlier$' | sort)"
  for log in events.log*; do
    [ ! -s "$log" ] || [ "$(tail -c 1 "$log" | od -An -c | tr -d ' ')" = '\n' ] ||
      expect "$log ends with a whole line" "a newline" "$(tail -c 20 "$log")"
  done
}
each_shell rotated "$@"

# The stdin recipe on a pipe whose writer is still writing: what it has
# written so far, possibly nothing, with status 0. The writer is held at a
# FIFO until the recipe has run.
for shell; do
  shell_run=$(runner "$shell") || continue
  for options in -e +e; do
    case="$shell, set $options, stdin, a pipe still being written"
    setup missing
    mkfifo hold
    exec 5<> hold
    { printf 'written so far'; read -r _ < hold; printf ' and later'; } |
      (timeout 10 $shell_run "$tmp/$options/stdin.sh"; echo $? > status; echo go > hold)
    expect status 0 "$(cat status)"
    got=$(cat input.txt)
    case "written so far" in
      "$got"*) ;;
      *) expect "a prefix" "a prefix of: written so far" "$got" ;;
    esac
    exec 5>&-
  done
done

# A full file system: the records recipe and the Makefile rule lose
# nothing. The spool lives on a tmpfs of 1 MiB, mounted in mounts of the
# check's own.
# full WHAT RUN: RUN, the records recipe or the Makefile rule, drains the
# FIFO's 60,000 bytes into a spool that has room for 8 KiB, and fails;
# what reached the spool stays, eagerdrain reads nothing it cannot write,
# and the next RUN, with room again, hands over every byte sent: for the
# records recipe, every whole line.
full() {
  what=$1 run_it=$2
  setup missing
  mkfifo events.fifo
  exec 3<> events.fifo
  i=0
  while [ $i -lt 2000 ]; do printf 'record %04d of thirty bytes...\n' $i; i=$((i + 1)); done > all
  head -c 60000 all > sent
  cat sent >&3
  status=0
  unshare --mount --propagation private sh -c '
    mkdir full && mount -t tmpfs -o size=1m tmpfs full || exit 99
    head -c 1040000 /dev/zero > full/filler 2>/dev/null
    ln -s full/events.spool events.spool
    ln -s full/events.batch events.batch
    eval "$1"
    status=$?
    cp full/events.spool spool.kept 2>/dev/null || : > spool.kept
    exit $status' sh "$run_it" || status=$?
  [ $status != 99 ] || { echo "$case: no tmpfs could be mounted"; fail=1; return; }
  [ $status != 0 ] || expect status "not 0" "$status"
  kept=$(wc -c < spool.kept)
  expect "what the spool kept" "$(head -c "$kept" sent | od -c)" "$(od -c < spool.kept)"
  # With room again, the next run takes what the spool kept, then the
  # FIFO's rest: nothing that the full disk refused was read.
  rm -f events.spool events.batch
  cp spool.kept events.spool
  status=0
  eval "$run_it" || status=$?
  expect status 0 "$status"
  if [ $what = records ]; then
    expect "every whole line, once" "$(head -n "$(wc -l < sent)" sent | od -c)" \
      "$(sed 's/^event: //' out | od -c)"
  else
    expect "every byte, once" "$(od -c < sent)" "$(od -c < events.spool)"
  fi
}
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  block example make > "$tmp/Makefile"
  for shell; do
    shell_run=$(runner "$shell") || continue
    for options in -e +e; do
      case="$shell, set $options, records, a full file system"
      full records "timeout 10 $shell_run $tmp/$options/records.sh > out 2> err"
    done
  done
  case="make, a full file system"
  full make "timeout 10 make -s -f $tmp/Makefile drain > out 2> err"
  # The Python collector on a full file system: its drain fails, and so
  # does the spool it would write anew, and it says both and goes on,
  # handing nothing over; once room is made, the next turn hands over
  # every record, once, and SIGTERM ends it with 0. The drain fills the
  # file system to its last byte, so the spool written anew finds none.
  if command -v python3 >/dev/null; then
    case="python collector, a full file system"
    block example python > "$tmp/collector.py"
    setup missing
    i=0
    while [ $i -lt 2000 ]; do printf 'record %04d of thirty bytes...\n' $i; i=$((i + 1)); done |
      head -n 1900 > sent
    status=0
    unshare --mount --propagation private sh -c '
      mkdir full && mount -t tmpfs -o size=1m tmpfs full || exit 99
      head -c 1040000 /dev/zero > full/filler 2>/dev/null
      cd full && mkfifo events.fifo || exit 98
      python3 "$1" > ../out 2> ../err &
      collector=$!
      exec 3<> events.fifo
      cat ../sent >&3
      waited=0
      until grep -q "hand-over failed" ../err || [ $waited -ge 1000 ]; do
        sleep 0.01; waited=$((waited + 1))
      done
      kill -0 $collector || exit 97
      rm filler
      waited=0
      until [ "$(wc -l < ../out)" -ge 1900 ] || [ $waited -ge 1000 ]; do
        sleep 0.01; waited=$((waited + 1))
      done
      kill -TERM $collector
      wait $collector' sh "$tmp/collector.py" || status=$?
    [ $status != 99 ] || { echo "$case: no tmpfs could be mounted"; fail=1; }
    expect "collector running after the failed drain" 0 "$status"
    expect "standard error" "$(printf '%s\n' \
      "drain failed: eagerdrain: write error: No space left on device" \
      "hand-over failed: [Errno 28] No space left on device")" "$(sort -u err)"
    expect output "$(sed 's/^/event: /' sent)" "$(cat out)"
  fi
else
  echo "skipped the full file system: mounts of the check's own need root"
fi

# The Python collector, as printed: one process that owns the FIFO and
# drains it once a second, while the writers open the FIFO once per event
# and write half the records in two steps, each half in a drain of its
# own; stopped by SIGTERM after the writers, it drains once more. Every
# record arrives once, whole and in order. Then with a read that fails.
if command -v python3 >/dev/null; then
  block example python > "$tmp/collector.py"
  case="python collector"
  setup missing
  mkfifo events.fifo
  : > stream
  python3 "$tmp/collector.py" > out 2> err &
  collector=$!
  i=1
  while [ $i -le 10 ]; do
    # A collector that exits leaves its writers no reader.
    kill -0 $collector 2>/dev/null || { expect "collector running" yes no; break; }
    put "a$i whole
"
    put "b$i first half, "
    # Until a drain has taken the first half into the spool.
    waited=0
    while [ "$(cat events.spool 2>/dev/null)" != "b$i first half, " ] && [ $waited -lt 1000 ]; do
      sleep 0.01; waited=$((waited + 1))
    done
    put "second half
"
    i=$((i + 1))
  done
  kill -0 $collector 2>/dev/null && put "last
"
  kill -TERM $collector 2>/dev/null
  status=0
  wait $collector || status=$?
  expect status 0 "$status"
  expect "standard error" "" "$(cat err)"
  expect output "$(sed 's/^/event: /' stream)" "$(cat out)"
  expect spool "" "$(cat events.spool)"

  # A drain that fails is said, and the collector goes on, trying again
  # at each turn, until SIGTERM stops it.
  case="python collector, a failed read"
  mkdir -p "$tmp/failing"
  printf '#!/bin/sh\necho "eagerdrain: $2: Input/output error" >&2\nexit 1\n' \
    > "$tmp/failing/eagerdrain"
  chmod 755 "$tmp/failing/eagerdrain"
  setup live
  PATH=$tmp/failing:$PATH timeout 20 python3 "$tmp/collector.py" > out 2> err &
  collector=$!
  waited=0
  until grep -q 'drain failed' err || [ $waited -ge 1000 ]; do
    sleep 0.01; waited=$((waited + 1))
  done
  sleep 1.5  # a second turn, which fails too
  running=no
  kill -0 $collector 2>/dev/null && running=yes
  expect "collector running after a failed drain" yes "$running"
  kill -TERM $collector 2>/dev/null
  status=0
  wait $collector || status=$?
  expect status 0 "$status"
  expect output "" "$(cat out)"
  expect "standard error" "drain failed: eagerdrain: events.fifo: Input/output error" \
    "$(sort -u err)"
  [ "$(wc -l < err)" -ge 2 ] || expect "failed drains said" "2 or more" "$(wc -l < err)"

  # A drain that a signal ends is told from one that failed: the collector
  # says which signal, and goes on. The drain here ends by SIGTERM before
  # it copies anything, as one stopped by systemctl stop may.
  case="python collector, a drain ended by a signal"
  mkdir -p "$tmp/signalled"
  printf '#!/bin/sh\nkill -TERM $$\n' > "$tmp/signalled/eagerdrain"
  chmod 755 "$tmp/signalled/eagerdrain"
  setup live
  PATH=$tmp/signalled:$PATH timeout 20 python3 "$tmp/collector.py" > out 2> err &
  collector=$!
  waited=0
  until grep -q 'drain ended' err || [ $waited -ge 1000 ]; do
    sleep 0.01; waited=$((waited + 1))
  done
  running=no
  kill -0 $collector 2>/dev/null && running=yes
  expect "collector running after a drain ended by a signal" yes "$running"
  kill -TERM $collector 2>/dev/null
  status=0
  wait $collector || status=$?
  expect status 0 "$status"
  expect output "" "$(cat out)"
  expect "standard error" "drain ended by signal 15" "$(sort -u err)"

  # systemctl stop, under the default KillMode=control-group, sends SIGTERM
  # to every process of the collector's unit at once: the collector and
  # the drain it is running. The drain writes out what it read and ends
  # by the signal, which the collector says; the collector hands over
  # what the spool holds, drains once more, and ends with 0. The FIFO,
  # grown to 1 MiB where the kernel allows, is nearly full of records when
  # the collector starts, and the signal goes to both as soon as the first
  # drain's first write reaches the spool, looked for without sleeping, so
  # that it finds that drain in the middle of its copy where it can.
  # Wherever it lands, every record arrives once, whole and in order.
  # The interpreter is run by its own path: a wrapper such as pyenv's
  # would have children of its own while it starts.
  python=$(python3 -c 'import sys; print(sys.executable)')
  round=1
  while [ $round -le 3 ]; do
    case="python collector and its drain, SIGTERM to both, round $round"
    setup missing
    mkfifo events.fifo
    exec 3<> events.fifo
    # F_SETPIPE_SZ and F_GETPIPE_SZ, by number for any Python 3.
    capacity=$("$python" -c 'import fcntl
try:
    fcntl.fcntl(3, 1031, 1 << 20)
except OSError:
    pass
print(fcntl.fcntl(3, 1032))')
    # Records of 24 bytes, nine tenths of what the FIFO holds.
    records=$((capacity * 9 / 10 / 24))
    i=1
    while [ $i -le $records ]; do
      printf 'record %05d of round %s\n' $i $round
      i=$((i + 1))
    done > stream
    cat stream >&3
    "$python" "$tmp/collector.py" > out 2> err &
    collector=$!
    tries=0
    until [ -s events.spool ] || [ $tries -ge 500000 ]; do tries=$((tries + 1)); done
    drains=
    children=/proc/$collector/task/$collector/children
    [ ! -r "$children" ] || read -r drains < "$children" || :
    kill -TERM $collector $drains 2>/dev/null || :
    status=0
    wait $collector || status=$?
    exec 3>&-
    expect status 0 "$status"
    case $(cat err) in
      "" | "drain ended by signal 15") ;;
      *) expect "standard error" "nothing, or: drain ended by signal 15" "$(cat err)" ;;
    esac
    expect output "$(sed 's/^/event: /' stream)" "$(cat out)"
    expect spool "" "$(cat events.spool)"
    round=$((round + 1))
  done
else
  echo "skipped: python3 is not installed"
fi

# The Makefile rule: every make drains, appending to the spool; a drain
# that fails fails the rule and keeps what the spool held.
if command -v make >/dev/null; then
  block example make > "$tmp/Makefile"
  case="make"
  setup live
  printf 'kept\n' > events.spool
  status=0
  timeout 10 make -s -f "$tmp/Makefile" > out 2> err || status=$?
  expect status 0 "$status"
  printf 'three\n' >&3
  timeout 10 make -s -f "$tmp/Makefile" > out 2> err || status=$?
  expect status 0 "$status"
  expect events.spool "$(printf 'kept\none\ntwo\nthree\n.')" "$(cat events.spool; echo .)"
  case="make, unreadable FIFO"
  setup locked
  printf 'kept\n' > events.spool
  chmod 666 events.spool
  status=0
  timeout 10 setpriv --reuid=nobody --regid=nogroup --clear-groups \
    make -s -f "$tmp/Makefile" > out 2> err || status=$?
  [ "$(id -u)" != 0 ] || [ "$status" != 0 ] || expect status "not 0" "$status"
  expect events.spool "kept" "$(cat events.spool)"
else
  echo "skipped: make is not installed"
fi

# Several FIFOs from make, by the guide's static pattern rule: each into
# its own spool, side by side.
if command -v make >/dev/null; then
  block example make-several > "$tmp/Makefile.several"
  case="make, several FIFOs"
  setup missing
  mkfifo a.fifo b.fifo
  exec 5<> a.fifo 6<> b.fifo
  printf 'to a\n' >&5
  printf 'to b\n' >&6
  status=0
  timeout 10 make -s -j2 -f "$tmp/Makefile.several" > out 2> err || status=$?
  expect status 0 "$status"
  expect a.fifo.spool "to a" "$(cat a.fifo.spool)"
  expect b.fifo.spool "to b" "$(cat b.fifo.spool)"
  exec 5>&- 6>&-
fi

# The README's first steps, pasted into sh as printed.
case="the README's first steps"
setup missing
block example first-steps > "$tmp/first-steps.sh"
status=0
timeout 10 sh "$tmp/first-steps.sh" > out 2> err || status=$?
expect status 0 "$status"
expect output "$(printf "hello\nagain\nNormally I'd block, but you told me not to")" "$(cat out)"
expect "standard error" "" "$(cat err)"
expect "files left" "" "$(ls -A | grep -v -x -e out -e err -e events.log || true)"

# The units, as printed, where systemd-analyze can verify them.
if command -v systemd-analyze >/dev/null; then
  mkdir "$tmp/units"
  block example systemd-service > "$tmp/units/drain-events.service"
  block example systemd-timer > "$tmp/units/drain-events.timer"
  case="systemd units"
  status=0
  (cd "$tmp/units" && SYSTEMD_LOG_LEVEL=err timeout 30 systemd-analyze verify --man=no \
    ./drain-events.service ./drain-events.timer) > "$tmp/verify" 2>&1 || status=$?
  # myapp.service is the guide's stand-in for the program that owns the
  # FIFO, and is not here; nor need eagerdrain be installed where the unit
  # looks for it.
  grep -v -e 'myapp.service' -e '/var/log' -e '/usr/bin/eagerdrain is not executable'     "$tmp/verify" > "$tmp/verify.left" || true
  expect "systemd-analyze verify" "" "$(cat "$tmp/verify.left")"
else
  echo "skipped: systemd-analyze is not installed"
fi
cd /
exit $fail
