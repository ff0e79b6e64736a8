#!/bin/sh
# The Python collector of the guide, docs/guide.md, marked
# <!-- example: python --> above its block, does what the text says when
# run as printed: one process that holds the FIFO and drains it once a
# second, while the writers open the FIFO once per event and split
# records across drains; after a drain that fails, or that a signal ends;
# with SIGTERM to it and its drain at once, as systemctl stop sends it; on
# a full file system, and with ENOSPC from each of its own calls that
# writes, in turn; with records that are no UTF-8; with its FIFO removed
# and made anew; and with its folder locked by another run. Every record
# arrives at least once, whole, as the bytes that were written, and once,
# in order, where nothing failed; the collector never ends before it is
# stopped, and then with 0.
#   python_check.sh SOURCE_DIR EAGERDRAIN EAGERREAD
. "$(dirname "$0")/recipes.sh"

if ! command -v python3 >/dev/null; then
  echo "skipped: python3 is not installed"
  exit 0
fi
block example python > "$tmp/collector.py"
[ -s "$tmp/collector.py" ] || { echo "the guide has no Python example"; exit 1; }
# The interpreter is run by its own path: a wrapper such as pyenv's would
# have children of its own while it starts, and strace would trace the
# wrapper.
python=$(python3 -c 'import sys; print(sys.executable)')

# until_in FILE PATTERN: returns once FILE holds a line that matches
# PATTERN, or ten seconds have passed.
until_in() {
  waited=0
  until grep -q -e "$2" "$1" 2>/dev/null || [ $waited -ge 1000 ]; do
    sleep 0.01; waited=$((waited + 1))
  done
}

# collect [DIR]: the collector started in the background, as collector,
# with DIR first in PATH where it is given, and a time limit that passes
# a SIGTERM sent to it on to the collector alone (--foreground), not to a
# drain that the collector runs.
collect() {
  PATH=${1:+$1:}$PATH timeout --foreground 60 "$python" "$tmp/collector.py" > out 2> err &
  collector=$!
}

# A drain that stops the collector: a shim for eagerdrain, first in PATH,
# that sends SIGTERM to the collector that started it, then becomes the
# real drain. The collector then ends its turn, makes one more, and ends:
# two turns, the same calls at every run, whatever the timing.
mkdir "$tmp/stopping"
cat > "$tmp/stopping/eagerdrain" <<EOF
#!/bin/sh
kill -TERM \$PPID
exec $tmp/bin/eagerdrain "\$@"
EOF
chmod 755 "$tmp/stopping/eagerdrain"

# two_turns [STRACE...]: the collector, run for two turns by the drain
# that stops it, under STRACE where it is given, with out and err in the
# run folder; its status in status.
two_turns() {
  status=0
  PATH=$tmp/stopping:$PATH timeout 20 "$@" "$python" "$tmp/collector.py" > out 2> err ||
    status=$?
}

# The collector, as printed: while the writers open the FIFO once per
# event and write half the records in two steps, each half in a drain of
# its own; stopped by SIGTERM after the writers, it drains once more.
# Every record arrives once, whole and in order.
case="python collector"
fresh
mkfifo events.fifo
: > stream
collect
i=1
while [ $i -le 4 ]; do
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

# Records that are no UTF-8, and a NUL: each arrives as its bytes.
case="python collector, records that are no UTF-8"
fresh
held_fifo
printf 'caf\351\n\377\376\n\303\251t\303\251\n\000in the middle\000\n' > sent
cat sent >&3
two_turns
expect status 0 "$status"
expect "standard error" "" "$(cat err)"
sed 's/^/event: /' sent > want
cmp -s want out || expect output "$(od -c < want)" "$(od -c < out)"

# ENOSPC from each call of the collector's own that writes: each open that
# makes a file, each write (a record handed over, the spool written anew,
# a message) and each rename, in turn, found by strace and failed by its
# injection. The collector says so where it can, goes on, and ends with 0
# when stopped; then a run with room hands over every record, whole, and
# the spool keeps the last line, which has no newline.
if command -v strace >/dev/null && strace -o /dev/null -e inject=getpid:retval=1 true 2>/dev/null; then
  fresh
  held_fifo
  printf 'one\ntwo\nthr' >&3
  two_turns strace -o "$tmp/trace" -e signal=none -e trace=openat,write,rename,renameat,renameat2
  awk -F'(' '/^[a-z0-9_]+\(/ {
    n[$1]++
    if ($1 != "openat" || /O_CREAT/) print $1, n[$1]
  }' "$tmp/trace" > "$tmp/steps"
  [ -s "$tmp/steps" ] || { echo "python collector: strace found no call that writes"; fail=1; }
  while read -r call number; do
    case="python collector, ENOSPC at $call #$number"
    fresh
    held_fifo
    printf 'one\ntwo\nthr' >&3
    two_turns strace -o /dev/null -e signal=none -e trace="$call" \
      -e inject="$call:error=ENOSPC:when=$number"
    expect status 0 "$status"
    mv out out.first
    two_turns
    expect status 0 "$status"
    cat out.first out > out.all
    expect "every record, at least once" "$(printf 'event: one\nevent: two')" "$(sort -u out.all)"
    expect spool "thr" "$(cat events.spool)"
  done < "$tmp/steps"
else
  echo "skipped ENOSPC at each step: strace with its injection is not installed"
fi

# The FIFO removed and made anew, as a restart of the service that owns it
# does: the collector holds the new one at its next turn, so that a
# writer that opens it is let in, and lets go of the old one only once it
# has drained what it held.
case="python collector, its FIFO made anew"
fresh
held_fifo
printf 'old one\n' >&3
collect
until_in out '^event: old one$'
printf 'old two\n' >&3
rm events.fifo
mkfifo events.fifo
status=0
timeout 10 sh -c 'printf "new one\n" > events.fifo' || status=$?
expect "the writer of the new FIFO" 0 "$status"
until_in out '^event: new one$'
until_in out '^event: old two$'
kill -TERM $collector 2>/dev/null
status=0
wait $collector || status=$?
expect status 0 "$status"
expect "standard error" "" "$(cat err)"
expect output "$(printf 'event: old one\nevent: old two\nevent: new one')" "$(cat out)"

# A folder locked by another run: each turn says so and drains nothing,
# and the first turn after the lock is let go of drains.
case="python collector, its folder locked by another run"
setup live
lock_folder
collect 5<&-
until_in err 'locked'
exec 5<&-
until_in out '^event: two$'
kill -TERM $collector 2>/dev/null
status=0
wait $collector || status=$?
expect status 0 "$status"
expect "standard error" "the folder is locked by another run: nothing drained this turn" \
  "$(sort -u err)"
expect output "$(printf 'event: one\nevent: two')" "$(cat out)"

# A drain that fails is said, and the collector goes on, trying again
# at each turn, until SIGTERM stops it.
case="python collector, a failed read"
mkdir -p "$tmp/failing"
printf '#!/bin/sh\necho "eagerdrain: $2: Input/output error" >&2\nexit 1\n' \
  > "$tmp/failing/eagerdrain"
chmod 755 "$tmp/failing/eagerdrain"
setup live
collect "$tmp/failing"
until_in err 'drain failed'
sleep 1.5  # a second turn, which fails too
running=no
kill -0 $collector 2>/dev/null && running=yes
expect "collector running after a failed drain" yes "$running"
kill -TERM $collector 2>/dev/null
status=0
wait $collector || status=$?
expect status 0 "$status"
expect output "" "$(cat out)"
expect "standard error" "drain failed: eagerdrain: /dev/fd/N: Input/output error" \
  "$(sed 's|/dev/fd/[0-9]*|/dev/fd/N|' err | sort -u)"
[ "$(wc -l < err)" -ge 2 ] || expect "failed drains said" "2 or more" "$(wc -l < err)"

# A drain that a signal ends is told from one that failed: the collector
# says which signal, and goes on. The drain here ends by SIGTERM before
# it copies anything, as one stopped by systemctl stop may.
case="python collector, a drain ended by a signal"
mkdir -p "$tmp/signalled"
printf '#!/bin/sh\nkill -TERM $$\n' > "$tmp/signalled/eagerdrain"
chmod 755 "$tmp/signalled/eagerdrain"
setup live
collect "$tmp/signalled"
until_in err 'drain ended'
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
round=1
while [ $round -le 3 ]; do
  case="python collector and its drain, SIGTERM to both, round $round"
  fresh
  held_fifo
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
  collect
  tries=0
  until [ -s events.spool ] || [ $tries -ge 500000 ]; do tries=$((tries + 1)); done
  python_pid='' drains=''
  children=/proc/$collector/task/$collector/children
  [ ! -r "$children" ] || read -r python_pid < "$children" || :
  children=/proc/$python_pid/task/$python_pid/children
  [ -z "$python_pid" ] || [ ! -r "$children" ] || read -r drains < "$children" || :
  kill -TERM $collector $drains 2>/dev/null || :
  status=0
  wait $collector || status=$?
  exec 3>&-
  expect status 0 "$status"
  case $(cat err) in
    "" | "drain ended by signal 15") ;;
    *) expect "standard error" "nothing, or: drain ended by signal 15" "$(cat err)" ;;
  esac
  sed 's/^event: //' out > got
  cmp -s stream got ||
    expect output "$(wc -l < stream) records" "$(wc -l < out) records, or other ones"
  expect spool "" "$(cat events.spool)"
  round=$((round + 1))
done

# The collector on a full file system: its drain fails, and so does the
# spool it would write anew, and it says both and goes on, handing
# nothing over; once room is made, the next turn hands over every record,
# once, and SIGTERM ends it with 0. The drain fills the file system to
# its last byte, so the spool written anew finds none. The file system is
# a tmpfs of 1 MiB, mounted in mounts of the check's own.
case="python collector, a full file system"
fresh
i=0
while [ $i -lt 2000 ]; do printf 'record %04d of thirty bytes...\n' $i; i=$((i + 1)); done |
  head -n 1900 > sent
status=0
namespaced '
  mkdir full && mount -t tmpfs -o size=1m tmpfs full || exit 99
  head -c 1040000 /dev/zero > full/filler 2>/dev/null
  cd full && mkfifo events.fifo || exit 98
  "$1" "$2" > ../out 2> ../err &
  collector=$!
  exec 3<> events.fifo
  cat ../sent >&3
  waited=0
  until grep -q "turn failed" ../err || [ $waited -ge 1000 ]; do
    sleep 0.01; waited=$((waited + 1))
  done
  kill -0 $collector || exit 97
  rm filler
  waited=0
  until [ "$(wc -l < ../out)" -ge 1900 ] || [ $waited -ge 1000 ]; do
    sleep 0.01; waited=$((waited + 1))
  done
  kill -TERM $collector
  wait $collector' sh "$python" "$tmp/collector.py" || status=$?
if [ $status = 77 ]; then
  echo "skipped the full file system: mounts of the check's own need root"
else
  [ $status != 99 ] || { echo "$case: no tmpfs could be mounted"; fail=1; }
  expect "collector running after the failed drain" 0 "$status"
  expect "standard error" "$(printf '%s\n' \
    "drain failed: eagerdrain: write error: No space left on device" \
    "turn failed: [Errno 28] No space left on device")" "$(sort -u err)"
  sed 's/^/event: /' sent > want
  cmp -s want out || expect output "$(wc -l < want) records" "$(wc -l < out) records, or other ones"
fi

cd /
exit $fail
