#!/bin/sh
# The records recipe of the guide, docs/guide.md, loses no record where
# something takes a run away, or a file from under it, in dash, bash,
# bash --posix, bash with pipefail, busybox sh, zsh as sh, plain zsh,
# mksh and ksh93, each with set -e and with set +e -Cuf:
# - SIGKILL to the run, as timeout -s KILL sends it, before each of its
#   shell's steps that a later run could tell (an open, a write, a rename,
#   a removal, a command started), found by strace and sent by strace's
#   injection; and to its drain, before each of the drain's tee and splice
#   calls; and from shims of mv and rm, before they run;
# - SIGKILL to the run's shell alone, while its drain goes on, as the
#   out-of-memory killer may send it: the drain holds the lock until it
#   ends, so that the next run waits for it;
# - a cleaner of old files, deleting every file of the folder that has not
#   changed for a day, every 20 ms, while a run holds its lock and the
#   next one asks for it.
# After each, the next runs hand every record over at least once, whole,
# and lose none; once, in order, where no run was killed in the middle.
# The test holds each FIFO's writer itself, and holds a run's drain at a
# FIFO of its own until it lets it go, so nothing waits on timing.
#   killed_check.sh SOURCE_DIR EAGERDRAIN EAGERREAD
. "$(dirname "$0")/recipes.sh"

recipe records || exit 1
eval "set -- $shells"

# every_record_once WANT...: out holds each record, "event: " and the
# record, once and in order.
every_record_once() {
  expect "every record, once, in order" "$(printf 'event: %s\n' "$@")" "$(cat out)"
}

# every_record WANT...: out holds each record at least once, and nothing
# else; the spool holds nothing, and no batch is left.
every_record() {
  expect "every record, at least once" "$(printf 'event: %s\n' "$@" | sort)" "$(sort -u out)"
  expect "what is left" "." "$(cat events.spool 2>/dev/null || :; ls events.batch 2>/dev/null || :; echo .)"
}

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
      every_record_once one two three
    else
      every_record_once one two one two three
    fi
  done
}
each_shell killed "$@"

# The shell's steps, as strace names them: from its first open of a name
# in the run folder on, each open, write, rename and removal, and each
# command started. A step is NAME and the number of that call of the
# shell's that it is, for strace's when=.
calls=openat,open,creat,rename,renameat,renameat2,unlink,unlinkat,write,clone,clone3,fork,vfork
steps_of() {
  awk -F'(' '/^[a-z0-9_]+\(/ {
    n[$1]++
    if (!on && ($1 == "openat" || $1 == "open") && $0 !~ /^[a-z]+\((AT_FDCWD, )?"\//) on = 1
    if (on) print $1, n[$1]
  }' "$1"
}

# killed_run NAME NUMBER [-f]: a run of the records recipe whose shell, or
# with -f whichever process of the run makes that call, is killed by
# SIGKILL as it makes call NAME for the NUMBERth time; then every process
# left of the run, as timeout -s KILL kills its process group.
killed_run() {
  (exec timeout 10 strace ${3-} -o /dev/null -e signal=none -e trace="$1" \
    -e inject="$1:signal=KILL:when=$2" $shell_run "$tmp/$options/records.sh" \
    >> out 2>> err < /dev/null) &
  run_job=$!
  # The shell says nothing of a job that a signal ended.
  wait $run_job 2>/dev/null || :
  kill -KILL -- -$run_job 2>/dev/null || :
}

# SIGKILL before each of the shell's steps, with a record cut short in the
# FIFO: the next two runs hand every record over, whole.
each_step() {
  setup missing
  held_fifo
  printf 'one\ntwo\nthr' >&3
  timeout 10 strace -o "$tmp/trace" -e signal=none -e trace=$calls \
    $shell_run "$tmp/$options/records.sh" > out 2> err < /dev/null
  steps_of "$tmp/trace" > "$tmp/steps"
  [ -s "$tmp/steps" ] || { echo "$shell, set $options: strace found no step"; fail=1; return; }
  while read -r call number; do
    case="$shell, set $options, records, SIGKILL at $call #$number"
    setup missing
    held_fifo
    printf 'one\ntwo\nthr' >&3
    killed_run "$call" "$number"
    printf 'ee\n' >&3
    records out
    expect status 0 "$status"
    records out
    expect status 0 "$status"
    every_record one two three
  done < "$tmp/steps"
}

# SIGKILL to the drain before each of its tee and splice calls: what it
# wrote out and had not yet taken from the FIFO is written again, whole
# lines, and the next two runs hand every record over.
drain_steps() {
  setup live
  timeout 10 strace -f -o "$tmp/trace" -e signal=none -e trace=tee,splice \
    $shell_run "$tmp/$options/records.sh" > out 2> err < /dev/null ||
    { echo "$shell, set $options: the traced run failed: $(cat err)"; fail=1; return; }
  awk -F'(' '/^[0-9]+ +(tee|splice)\(/ { split($1, w, " "); n[w[2]]++; print w[2], n[w[2]] }' \
    "$tmp/trace" > "$tmp/steps"
  [ -s "$tmp/steps" ] || { echo "$shell, set $options: strace found no tee or splice"; fail=1; return; }
  while read -r call number; do
    case="$shell, set $options, records, SIGKILL to the drain at $call #$number"
    setup live
    killed_run "$call" "$number" -f
    printf 'three\n' >&3
    records out
    expect status 0 "$status"
    records out
    expect status 0 "$status"
    every_record one two three
  done < "$tmp/steps"
}

if command -v strace >/dev/null && strace -o /dev/null -e inject=getpid:retval=1 true 2>/dev/null; then
  each_shell each_step "$@"
  each_shell drain_steps "$@"
else
  echo "skipped SIGKILL at each step: strace with its injection is not installed"
fi

# The run's shell killed alone while its drain runs: the drain was handed
# the lock, so that the next run waits for it to end before it takes the
# spool; the records that the drain appends after the shell is gone are
# handed over by that run, once.
shell_alone() {
  case="$shell, set $options, records, its shell killed alone while its drain runs"
  setup live
  held_run "$tmp/$options/records.sh" out
  [ -n "$held_pid" ] || return 0
  kill -KILL "$held_pid"
  printf 'three\n' >&3
  (exec timeout 10 $shell_run "$tmp/$options/records.sh" >> out 2>> err < /dev/null) &
  next=$!
  until_waiting_or_done $next
  printf 'four\n' >&3
  let_go
  wait $held_job || :
  status=0
  wait $next || status=$?
  expect status 0 "$status"
  records out
  expect status 0 "$status"
  expect "standard error" "" "$(cat err)"
  every_record_once one two three four
}
each_shell shell_alone "$@"

# A cleaner of old files, as systemd-tmpfiles or a find -mtime in a
# crontab: every file of the folder that has not changed for a day is
# deleted, every 20 ms, while runs go on. Ten days pass between two runs;
# then a run holds its lock, its drain waiting, while the cleaner deletes
# what is old, and the next run asks for the lock. The lock is the
# folder, which no cleaner deletes: the next run waits for the first, and
# every record is handed over once.
clean() {
  # A file that a run removes while find looks is no failure of the cleaner.
  find . -maxdepth 1 -type f ! -name out ! -name err -mmin +1440 -delete 2>/dev/null || :
}
cleaned() {
  case="$shell, set $options, records, a cleaner of old files at work"
  setup live
  records out
  find . -maxdepth 1 -type f -exec touch -d '10 days ago' {} +
  printf 'three\n' >&3
  records out
  printf 'four\n' >&3
  held_run "$tmp/$options/records.sh" out
  [ -n "$held_pid" ] || return 0
  clean
  rm -f "$tmp/cleaned"
  (
    sweeps=0
    while [ ! -e "$tmp/cleaned" ] && [ $sweeps -lt 1000 ]; do
      clean
      sleep 0.02
      sweeps=$((sweeps + 1))
    done
  ) &
  cleaner=$!
  (exec timeout 10 $shell_run "$tmp/$options/records.sh" >> out 2>> err < /dev/null) &
  next=$!
  until_waiting_or_done $next
  printf 'five\n' >&3
  let_go
  status=0
  wait $held_job || status=$?
  expect status 0 "$status"
  status=0
  wait $next || status=$?
  expect status 0 "$status"
  records out
  : > "$tmp/cleaned"
  wait $cleaner || :
  expect "standard error" "" "$(cat err)"
  every_record_once one two three four five
}
each_shell cleaned "$@"

cd /
exit $fail
