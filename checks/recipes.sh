# What the checks of the guide's recipes share, sourced by each of them:
# scripts_check.sh (the recipes in nine shells, and the README's first
# steps), killed_check.sh (SIGKILL at each step, a shell killed alone, a
# cleaner of old files), python_check.sh (the collector) and
# services_check.sh (cron, systemd, logrotate). Each is run as
#   NAME_check.sh SOURCE_DIR EAGERDRAIN EAGERREAD
# and sets up, from here: a folder of its own in $tmp, removed at the end;
# both commands in $tmp/bin, first in PATH; $fail, which the check exits
# with; and the helpers below.
set -eu
src=$1 drain=$2 reader=$3
readme=$(cd "$src" && pwd)/README.md
guide=$(cd "$src" && pwd)/docs/guide.md
# The commands that the shims below stand in front of, found before PATH
# holds any shim.
real_flock=$(command -v flock)
tmp=$(mktemp -d)
trap 'exec 3>&- 4>&- 5>&-; rm -rf "$tmp"' EXIT
# The unprivileged run reaches the tool, the scripts and its folder.
chmod 755 "$tmp"
mkdir "$tmp/bin"
cp "$drain" "$tmp/bin/eagerdrain"
cp "$reader" "$tmp/bin/eagerread"
chmod 755 "$tmp/bin/eagerdrain" "$tmp/bin/eagerread"
PATH=$tmp/bin:$PATH
fail=0
# LeakSanitizer cannot run under ptrace, and the checks trace the
# commands: a sanitizer's build of them runs with it off.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export ASAN_OPTIONS

# The shells, each with its options, that every recipe runs in.
shells="sh bash 'bash -o pipefail' 'bash --posix' 'busybox sh' 'zsh --emulate sh' zsh mksh ksh93"

# block KIND NAME: the block below <!-- KIND: NAME -->, in the README or
# the guide.
block() {
  cat "$readme" "$guide" | awk -v marker="<!-- $1: $2 -->" '
    $0 == marker { found = 1; next }
    found && !in_block && /^```[a-z]*$/ { in_block = 1; next }
    in_block && /^```$/ { exit }
    in_block'
}

# recipe NAME: the recipe NAME, in $tmp/NAME.recipe, and a script for each
# set of options in $tmp/-e/NAME.sh and $tmp/+e/NAME.sh; fails where
# neither the README nor the guide has it.
recipe() {
  block recipe "$1" > "$tmp/$1.recipe"
  [ -s "$tmp/$1.recipe" ] || { echo "neither README.md nor the guide has recipe $1"; fail=1; return 1; }
  scripts "$1" < "$tmp/$1.recipe"
}

# scripts NAME: the script read from standard input, in $tmp/-e/NAME.sh
# under set -e and in $tmp/+e/NAME.sh under set +e -Cuf.
scripts() {
  mkdir -p "$tmp/-e" "$tmp/+e"
  cat > "$tmp/$1.body"
  { echo "set -e"; cat "$tmp/$1.body"; } > "$tmp/-e/$1.sh"
  { echo "set +e -Cuf"; cat "$tmp/$1.body"; } > "$tmp/+e/$1.sh"
}

# runner SHELL: how to run SHELL, by its full path and with its options;
# fails where it is not installed.
runner() {
  shell_path=$(command -v "${1%% *}") || return 1
  printf '%s\n' "$shell_path${1#"${1%% *}"}"
}

# each_shell CASES SHELL...: the function CASES in each SHELL that is
# installed, with each set of options, as shell_run and options say; a
# shell that is missing is said once, and skipped.
each_shell() {
  cases=$1
  shift
  for shell; do
    if ! shell_run=$(runner "$shell"); then
      case " ${skipped-} " in
        *" ${shell%% *} "*) ;;
        *) echo "skipped: ${shell%% *} is not installed"; skipped="${skipped-} ${shell%% *}" ;;
      esac
      continue
    fi
    for options in -e +e; do "$cases"; done
  done
}

# expect WHAT WANT GOT
expect() {
  if [ "$2" != "$3" ]; then
    printf '%s: %s\n  want: %s\n  got:  %s\n' "$case" "$1" "$2" "$3"
    fail=1
  fi
}

# fresh: an empty run folder, $tmp/run, that anyone may write, as the
# current folder, with no descriptor of an earlier case left open.
fresh() {
  exec 3>&- 4>&- 5>&-
  cd "$tmp"
  rm -rf "$tmp/run"
  mkdir "$tmp/run"
  chmod 777 "$tmp/run"
  cd "$tmp/run"
}

# setup SITUATION: a fresh run folder, set up as the situation says, with
# standard input on descriptor 4:
#   live     events.fifo holds two records and its writer is still there
#   partial  the same, but the last record has no newline
#   none     events.fifo has never had a writer (stdin: an empty file)
#   missing  there is no FIFO at all
#   newline  as live, but the FIFO's name holds a newline
#   locked   as live, but only root may read the FIFO
#   killed   events.fifo holds 3000 bytes, and the copy may write 1024
#   closed   standard input is closed
#   busy     as live, but the folder is locked, as by a run that hangs
# events.log holds a line before every run.
setup() {
  fresh
  printf 'earlier\n' > events.log
  chmod 666 events.log
  fifo=events.fifo
  [ "$1" = newline ] && fifo=$(printf 'a\nb.fifo')
  case $1 in
    none) mkfifo "$fifo"; : > empty; exec 4< empty ;;
    missing | closed) exec 4< /dev/null ;;
    *)
      held_fifo "$fifo"
      case $1 in
        partial) printf 'one\ntwo' >&3 ;;
        killed) head -c 3000 /dev/zero | tr '\0' D >&3 ;;
        *) printf 'one\ntwo\n' >&3 ;;
      esac
      [ "$1" = locked ] && chmod 600 "$fifo"
      [ "$1" = busy ] && lock_folder
      exec 4< "$fifo" ;;
  esac
}

# held_fifo [NAME]: a FIFO, events.fifo unless named, made in the current
# folder and held open on descriptor 3, as the service that owns it would.
held_fifo() {
  mkfifo "${1-events.fifo}"
  exec 3<> "${1-events.fifo}"
}

# put TEXT: one writer's write of TEXT, opening the FIFO for it alone, as
# a writer that opens it once per event does, and waiting no longer than
# the time limit for a reader; stream keeps every byte written, in order.
put() {
  timeout 10 sh -c 'printf "%s" "$1" > events.fifo' sh "$1" ||
    echo "a writer found no reader for: $1" >> err
  printf '%s' "$1" >> stream
}

# The flock that a run finds where the folder is locked by another: the
# wait that the recipe asks for, shortened to a hundredth of a second, so that
# a check need not wait 30 seconds; a flock without -w, which would wait
# for ever, fails at once and says so.
mkdir "$tmp/shortwait"
cat > "$tmp/shortwait/flock" <<EOF
#!/bin/sh
[ "\$1" = -w ] || { echo "flock: no -w: this would wait for ever" >&2; exit 1; }
shift 2
exec $real_flock -w 0.01 "\$@"
EOF
chmod 755 "$tmp/shortwait/flock"

# lock_folder: the current folder locked, as a run that hangs holding it
# would, on descriptor 5 of the check's own shell, until fresh closes it;
# a process started with that descriptor holds the lock too.
lock_folder() {
  exec 5< .
  "$real_flock" -n 5 || { echo "$case: the check could not lock its folder"; fail=1; }
}

# The drain that waits: a shim for eagerdrain, first in PATH, that says
# the process id of the shell that started it on $tmp/hold/inside, waits
# for a line on $tmp/hold/go, and only then becomes the real drain, with
# the descriptors the shell gave it. held_run starts a run with it, and
# let_go lets its drain go on.
mkdir "$tmp/hold" "$tmp/waiting"
mkfifo "$tmp/hold/inside" "$tmp/hold/go"
cat > "$tmp/waiting/eagerdrain" <<EOF
#!/bin/sh
echo \$PPID > $tmp/hold/inside
read -r _ < $tmp/hold/go
exec $tmp/bin/eagerdrain "\$@"
EOF
chmod 755 "$tmp/waiting/eagerdrain"

# held_run SCRIPT OUT: SCRIPT run in the background in the case's shell,
# appending to OUT and err, with a drain that waits; once its drain has
# started, held_pid is the run's shell and held_job its time limit.
held_run() {
  (PATH=$tmp/waiting:$PATH exec timeout 20 $shell_run "$1" >> "$2" 2>> err < /dev/null) &
  held_job=$!
  held_pid=$(timeout 10 cat "$tmp/hold/inside") ||
    { echo "$case: the run's drain never started"; fail=1; held_pid=; }
}

# let_go: the drain that waits goes on.
let_go() {
  timeout 10 sh -c 'echo go > "$1"' sh "$tmp/hold/go" ||
    { echo "$case: no drain was waiting"; fail=1; }
}

# until_waiting_or_done PID: returns once the process PID has ended, or
# some process waits for a lock on the current folder or a file in it, as
# /proc/locks shows a lock asked for and not had ("->"); ten seconds at
# most.
until_waiting_or_done() {
  inodes=" $(stat -c %i . ./* 2>/dev/null | tr '\n' ' ') "
  tries=0
  while kill -0 "$1" 2>/dev/null && [ $tries -lt 1000 ]; do
    for inode in $(awk '$2 == "->" { n = split($7, id, ":"); print id[n] }' /proc/locks); do
      case $inodes in *" $inode "*) return 0 ;; esac
    done
    sleep 0.01
    tries=$((tries + 1))
  done
}

# namespaced SCRIPT ARG...: SCRIPT run by sh in mounts of its own, where
# the check runs as root and may make them; 77 where it may not.
namespaced() {
  [ "$(id -u)" = 0 ] && unshare --mount --propagation private true 2>/dev/null || return 77
  unshare --mount --propagation private sh -c "$@"
}

# records OUT [DIR]: one run of the records recipe in the case's shell,
# appending to OUT and err, with DIR first in PATH where it is given; its
# status in status.
records() {
  status=0
  # The shell says nothing of a run that a signal ended.
  { (PATH=${2:+$2:}$PATH exec timeout 10 $shell_run "$tmp/$options/records.sh" \
    >> "$1" 2>> err < /dev/null) || status=$?; } 2>/dev/null
}
