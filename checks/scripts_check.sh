#!/bin/sh
# The recipes for scripts of the guide, docs/guide.md, each marked
# <!-- recipe: NAME --> above its block, do what the text says when run
# as printed: in dash, bash, bash --posix, bash with pipefail, busybox sh,
# zsh as sh, plain zsh, mksh and ksh93, each with set -e and with the
# caller's options set +e -Cuf, in a folder that holds the FIFOs. The
# test holds each FIFO's writer itself, as the service that owns it
# would, so nothing waits on timing. Each recipe fails, says so and drains
# nothing where its folder stays locked, as by a run that hangs; the
# records recipe hands every record over to a handler that reads its
# standard input. Records are also drained across ten runs, with writers
# that open the FIFO once per event and split a record across each
# drain, after failed runs, two runs at once, and on a full file system:
# every record is used at least once and whole, and once where no handler
# failed. A record with no newline joins the next, and a log moved while
# drains run keeps every line whole. The Makefile examples and the
# README's first steps run as printed too, the first steps in each shell,
# and fail, saying so, where the commands cannot be found. A shell or tool
# that is missing is skipped. SIGKILL and cleaners are killed_check.sh's,
# the Python collector python_check.sh's, and cron, systemd and logrotate
# services_check.sh's.
#   scripts_check.sh SOURCE_DIR EAGERDRAIN EAGERREAD
. "$(dirname "$0")/recipes.sh"

# The outside commands that the recipes run, each with a shim that fails
# as the real one does, saying so. The shells themselves are run by their
# full paths, so that a shim named sh stands only for the one find runs.
for cmd in find sh eagerdrain mv rm flock; do
  mkdir -p "$tmp/broken/$cmd"
  printf '#!/bin/sh\necho "%s: failed" >&2\nexit 1\n' "$cmd" > "$tmp/broken/$cmd/$cmd"
  chmod 755 "$tmp/broken/$cmd/$cmd"
done

recipes="loop find log records stdin"
for name in $recipes; do recipe "$name" || :; done
[ $fail = 0 ] || exit 1

# run SHELL SCRIPT SITUATION MOD: the script with a time limit, as the
# situation and its modifier have it; its output goes to out and err in
# the run folder. A situation may end in :nobody, for a run as the user
# nobody where the test runs as root, so that permission bits apply; in
# :umask, for a run under umask 077; or in :COMMAND, one of the outside
# commands, which then fails. Where the folder is busy, the wait for its
# lock is cut short.
run() {
  status=0
  as=""
  [ "${4-}" = nobody ] && [ "$(id -u)" = 0 ] &&
    as="setpriv --reuid=nobody --regid=nogroup --clear-groups"
  run_path=$PATH
  [ -n "${4-}" ] && [ -d "$tmp/broken/$4" ] && run_path=$tmp/broken/$4:$PATH
  [ "$3" = busy ] && run_path=$tmp/shortwait:$PATH
  mask=022
  [ "${4-}" = umask ] && mask=077
  run_shell=$(runner "$1")
  if [ "$3" = killed ]; then
    (ulimit -f 2; umask $mask; PATH=$run_path exec timeout 10 $run_shell "$2" <&4 > out 2> err) ||
      status=$?
  elif [ "$3" = closed ]; then
    (umask $mask; PATH=$run_path exec timeout 10 $run_shell "$2" <&- > out 2> err) || status=$?
  else
    (umask $mask; PATH=$run_path exec timeout 10 $as $run_shell "$2" <&4 > out 2> err) ||
      status=$?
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
loop|busy|1|-||nothing drained: no lock within 30 s
find|live|0|events.fifo.spool|one\ntwo\n|
find|partial|0|events.fifo.spool|one\ntwo|
find|newline|0|a\nb.fifo.spool|one\ntwo\n|
find|missing|0|no file||
find|locked:nobody|fails|-||eagerdrain: ./events.fifo: Permission denied
find|busy|fails|-||./events.fifo not drained: no lock on . within 30 s
log|live|0|events.log|earlier\none\ntwo\n|
log|partial|0|events.log|earlier\none\ntwo|
log|missing|1|events.log|earlier\n|eagerdrain: events.fifo: No such file or directory
log|busy|1|events.log|earlier\n|events.fifo not drained: no lock within 30 s
records|live|0|out|event: one\nevent: two\n|
records|partial|0|out|event: one\n|
records|partial|0|events.spool|two|
records|none|0|out||
records|missing|1|out||eagerdrain: events.fifo: No such file or directory
records|killed|1|out||
records|busy|1|out||events.fifo not drained: no lock within 30 s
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
loop|live:flock|1|-||flock: failed\nnothing drained: no lock within 30 s
find|live:flock|fails|-||flock: failed\n./events.fifo not drained: no lock on . within 30 s
log|live:flock|1|events.log|earlier\n|flock: failed\nevents.fifo not drained: no lock within 30 s
records|live:flock|1|out||flock: failed\nevents.fifo not drained: no lock within 30 s
stdin|live:eagerdrain|1|-||eagerdrain: failed'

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
      # A run that had no lock drained nothing: the FIFO holds its records.
      if [ "$situation" = busy ]; then
        expect "what the FIFO still holds" "$(printf 'one\ntwo\n.')" \
          "$(eagerdrain events.fifo; echo .)"
      fi
      # The stream holds the data alone: no message ever lands in a file.
      ! grep -q -r "block" . 2>/dev/null || expect "a message in the data" "" "$(grep -r block .)"
    done < "$tmp/table"
  done
done

# A handler that reads its standard input, as ssh or mail does: the
# batch reaches the loop on a descriptor of its own, so that the handler
# reads the run's standard input, here a file, and every record is handed
# over. The handler is the recipe's, with a cat of standard input before
# it.
sed "s/^\( *\)printf 'event: /\1cat > \/dev\/null \&\& printf 'event: /" \
  "$tmp/records.recipe" | scripts records-stdin
grep -q 'cat > /dev/null && printf' "$tmp/-e/records-stdin.sh" ||
  { echo "the records recipe has no handler printf 'event: ...' to put a reader before"; fail=1; }
stdin_handler() {
  case="$shell, set $options, records, a handler that reads its standard input"
  setup live
  printf 'three\n' >&3
  printf 'what the run was given\n' > given
  status=0
  (exec timeout 10 $shell_run "$tmp/$options/records-stdin.sh" < given > out 2> err) ||
    status=$?
  expect status 0 "$status"
  expect records "$(printf 'event: one\nevent: two\nevent: three')" "$(cat out)"
  expect "standard error" "" "$(cat err)"
}
each_shell stdin_handler "$@"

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
# FIFO's 20,000 bytes into a spool that has room for 8 KiB, and fails;
# what reached the spool stays, eagerdrain reads nothing it cannot write,
# and the next RUN, with room again, hands over every byte sent: for the
# records recipe, every whole line.
full() {
  what=$1 run_it=$2
  setup missing
  mkfifo events.fifo
  exec 3<> events.fifo
  cat "$tmp/sent" > sent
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
  head -c "$(wc -c < spool.kept)" sent > want
  cmp -s want spool.kept || expect "what the spool kept" "a prefix of what was sent" \
    "$(wc -c < spool.kept) bytes, not all of them that"
  # With room again, the next run takes what the spool kept, then the
  # FIFO's rest: nothing that the full disk refused was read.
  rm -f events.spool events.batch
  cp spool.kept events.spool
  status=0
  eval "$run_it" || status=$?
  expect status 0 "$status"
  if [ $what = records ]; then
    head -n "$(wc -l < sent)" sent > want
    sed 's/^event: //' out > got
    cmp -s want got || expect "every whole line, once" "$(wc -l < want) lines" \
      "$(wc -l < got) lines, or other ones"
  else
    cmp -s sent events.spool || expect "every byte, once" "$(wc -c < sent) bytes" \
      "$(wc -c < events.spool) bytes, or other ones"
  fi
}
if [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null; then
  i=0
  while [ $i -lt 700 ]; do printf 'record %04d of thirty bytes...\n' $i; i=$((i + 1)); done |
    head -c 20000 > "$tmp/sent"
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
else
  echo "skipped the full file system: mounts of the check's own need root"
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

# A folder locked by a run that hangs: make says so, fails, and drains
# nothing.
if command -v make >/dev/null; then
  case="make, a folder that stays locked"
  setup busy
  status=0
  PATH=$tmp/shortwait:$PATH timeout 10 make -s -f "$tmp/Makefile" > out 2> err || status=$?
  [ "$status" != 0 ] || expect status "not 0" "$status"
  expect "standard error" "drain: no lock on . within 30 s" "$(grep -v '^make' err)"
  expect "what the FIFO still holds" "$(printf 'one\ntwo\n.')" "$(eagerdrain events.fifo; echo .)"
fi

# The README's first steps, pasted in each shell as printed, in a folder
# where the Quick start has built both commands in build/, and PATH holds
# neither: hello, again and eagerread's message. In a folder with no
# build/, the first step that cannot find its command fails the paste,
# saying so, and nothing after it runs.
block example first-steps > "$tmp/first-steps.sh"
[ -s "$tmp/first-steps.sh" ] || { echo "the README has no first steps"; fail=1; }
bare_path=/usr/bin:/bin
installed=$(PATH=$bare_path command -v eagerdrain || :)
for shell; do
  shell_run=$(runner "$shell") || continue
  case="the README's first steps, in $shell"
  fresh
  mkdir build
  cp "$tmp/bin/eagerdrain" "$tmp/bin/eagerread" build/
  status=0
  (PATH=$bare_path exec timeout 10 $shell_run "$tmp/first-steps.sh" > out 2> err) || status=$?
  expect status 0 "$status"
  expect output "$(printf "hello\nagain\nNormally I'd block, but you told me not to")" "$(cat out)"
  expect "standard error" "" "$(cat err)"
  expect "files left" "build" "$(ls -A | grep -v -x -e out -e err || true)"
  if [ -z "$installed" ]; then
    case="the README's first steps, in $shell, with no build/"
    fresh
    status=0
    (PATH=$bare_path exec timeout 10 $shell_run "$tmp/first-steps.sh" > out 2> err) ||
      status=$?
    [ "$status" != 0 ] || expect status "not 0" "$status"
    grep -q 'eagerdrain.*not found\|not found.*eagerdrain' err ||
      expect "standard error" "eagerdrain: not found" "$(cat err)"
    expect output "" "$(cat out)"
  fi
done
[ -z "$installed" ] ||
  echo "skipped the first steps with no build/: $installed is installed"
cd /
exit $fail
