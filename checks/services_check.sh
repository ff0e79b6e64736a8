#!/bin/sh
# The guide's examples for the services that run drains, docs/guide.md,
# do what its text says when run as printed:
# - the crontab's line, run as cron runs it (/bin/sh, no environment but
#   PATH=/usr/bin:/bin, from another folder), with the records recipe as
#   /usr/local/bin/drain-events and its FIFO in /var/lib/myapp: every
#   record is handed over, and a folder that is missing fails the line,
#   saying so;
# - the systemd unit, started as systemd starts it (standard output opened
#   before the folders of LogsDirectory= are made, the folder's mode, the
#   unit's umask, then the command): it starts, and keeps the log
#   private, 0600 in a folder of 0700; systemd-analyze verifies both
#   units where it is installed;
# - logrotate's configuration, rotating the unit's log twice while a
#   drain that opened it before the first rotation is still to write:
#   every line is in one of the logs, once, and each is 0600.
# Where the check runs as root, it makes mounts of its own for /var/lib,
# /var/log, /run and /usr/local/bin, which no other process sees; without
# root, only the units are verified. The unit's command runs eagerdrain
# from where the check has it, rather than /usr/bin.
#   services_check.sh SOURCE_DIR EAGERDRAIN EAGERREAD
# The check runs again in mounts of its own, told by the mounts it was
# started in, so that nothing it mounts is seen outside.
if [ -z "${EAGERREAD_MOUNTS_LEFT-}" ] && [ "$(id -u)" = 0 ] &&
  unshare --mount --propagation private true 2>/dev/null; then
  EAGERREAD_MOUNTS_LEFT=$(readlink /proc/self/ns/mnt) \
    exec unshare --mount --propagation private sh "$0" "$@"
fi
own_mounts=no
[ -n "${EAGERREAD_MOUNTS_LEFT-}" ] && [ "$(readlink /proc/self/ns/mnt)" != "$EAGERREAD_MOUNTS_LEFT" ] &&
  own_mounts=yes
. "$(dirname "$0")/recipes.sh"

mkdir "$tmp/units"
block example systemd-service > "$tmp/units/drain-events.service"
block example systemd-timer > "$tmp/units/drain-events.timer"
unit=$tmp/units/drain-events.service
[ -s "$unit" ] || { echo "the guide has no systemd unit"; exit 1; }

# The units, as printed, where systemd-analyze can verify them.
if command -v systemd-analyze >/dev/null; then
  case="systemd units"
  status=0
  (cd "$tmp/units" && SYSTEMD_LOG_LEVEL=err timeout 30 systemd-analyze verify --man=no \
    ./drain-events.service ./drain-events.timer) > "$tmp/verify" 2>&1 || status=$?
  # myapp.service is the guide's stand-in for the program that owns the
  # FIFO, and is not here; nor need eagerdrain be installed where the unit
  # looks for it.
  grep -v -e 'myapp.service' -e '/var/log' -e '/usr/bin/eagerdrain is not executable' \
    "$tmp/verify" > "$tmp/verify.left" || true
  expect "systemd-analyze verify" "" "$(cat "$tmp/verify.left")"
else
  echo "skipped: systemd-analyze is not installed"
fi

if [ $own_mounts != yes ]; then
  echo "skipped cron, the unit's start and logrotate: mounts of the check's own need root"
  cd /
  exit $fail
fi
for folder in /var/lib /var/log /run; do mount -t tmpfs tmpfs "$folder"; done

# value KEY: the unit's last KEY=, as systemd takes it.
value() {
  sed -n "s/^$1=//p" "$unit" | tail -n 1
}

# start_unit EAGERDRAIN: one start of the unit, with EAGERDRAIN for
# /usr/bin/eagerdrain, in the order systemd makes it: StandardOutput=
# opened first (a failure there is 209/STDOUT), then the folder of
# LogsDirectory= made, and given LogsDirectoryMode= (0755 by default),
# then ExecStart= under UMask= (0022 by default). Its status in status.
start_unit() {
  status=0
  (
    umask "$(value UMask | grep . || echo 0022)"
    output=$(value StandardOutput | sed -n 's/^append://p')
    if [ -n "$output" ]; then exec >> "$output" || exit 209; fi
    logs=$(value LogsDirectory)
    if [ -n "$logs" ]; then
      mkdir -p "/var/log/$logs"
      chmod "$(value LogsDirectoryMode | grep . || echo 0755)" "/var/log/$logs"
    fi
    eval "set -- $(value ExecStart | sed "s|/usr/bin/eagerdrain|$1|g")"
    exec timeout 10 "$@"
  ) 2>> err || status=$?
}

# unit_fifo: the unit's FIFO, /run/myapp/events.fifo, held by the check,
# as myapp.service holds it, with a record in it.
unit_fifo() {
  rm -rf /run/myapp /var/log/*
  mkdir /run/myapp
  mkfifo /run/myapp/events.fifo
  exec 3<> /run/myapp/events.fifo
  printf 'first\n' >&3
}

case="the systemd unit, started"
fresh
unit_fifo
start_unit "$tmp/bin/eagerdrain"
expect status 0 "$status"
printf 'second\n' >&3
start_unit "$tmp/bin/eagerdrain"
expect status 0 "$status"
expect "standard error" "" "$(cat err)"
log=$(ls -d /var/log/*/events.log /var/log/*.log 2>/dev/null | head -n 1)
expect "the log" "$(printf 'first\nsecond')" "$(cat "$log" 2>/dev/null || :)"
expect "mode of the log" 600 "$(stat -c %a "$log" 2>/dev/null || :)"
expect "mode of its folder" 700 "$(stat -c %a "$(dirname "$log")")"

# logrotate, as printed, twice: between the two, a drain that opened the
# log before the first rotation writes into it, and a drain after it
# writes into the new log.
if command -v logrotate >/dev/null; then
  case="logrotate"
  block example logrotate > "$tmp/logrotate.conf"
  [ -s "$tmp/logrotate.conf" ] || { echo "the guide has no logrotate configuration"; fail=1; }
fi
if command -v logrotate >/dev/null && [ -s "$tmp/logrotate.conf" ]; then
  fresh
  unit_fifo
  start_unit "$tmp/bin/eagerdrain"
  printf 'second\n' >&3
  (start_unit "$tmp/waiting/eagerdrain"; exit $status) &
  held_job=$!
  timeout 10 cat "$tmp/hold/inside" > /dev/null || { echo "$case: no drain waited"; fail=1; }
  timeout 10 logrotate -f -s "$tmp/logrotate.state" "$tmp/logrotate.conf" 2>> err ||
    echo "logrotate failed" >> err
  let_go
  wait $held_job || echo "the drain that waited failed" >> err
  printf 'third\n' >&3
  start_unit "$tmp/bin/eagerdrain"
  timeout 10 logrotate -f -s "$tmp/logrotate.state" "$tmp/logrotate.conf" 2>> err ||
    echo "logrotate failed" >> err
  expect "standard error" "" "$(cat err)"
  for log in /var/log/myapp/events.log*; do
    [ -e "$log" ] || continue
    case $log in
      *.gz) gzip -dc "$log" ;;
      *) cat "$log" ;;
    esac
    expect "mode of $log" 600 "$(stat -c %a "$log")"
  done > lines
  expect "every line, once" "$(printf 'first\nsecond\nthird')" "$(sort lines)"
  expect "the logs" "$(printf '%s\n' /var/log/myapp/events.log /var/log/myapp/events.log.1 \
    /var/log/myapp/events.log.2.gz)" "$(ls -d /var/log/myapp/*)"
elif ! command -v logrotate >/dev/null; then
  echo "skipped: logrotate is not installed"
fi

# The crontab's line, as cron runs it, every minute: /bin/sh, from the
# owner's home, with no environment but cron's own and PATH=/usr/bin:/bin,
# while eagerdrain and the recipe are in /usr/local/bin alone.
case="the crontab's line"
line=$(block example crontab | grep -E '^[0-9*@]' || :)
[ -n "$line" ] || { echo "the guide has no crontab line"; cd /; exit 1; }
command=$(printf '%s\n' "$line" | sed -E 's/^([^ ]+ +){5}//')
mkdir "$tmp/local"
cp "$tmp/bin/eagerdrain" "$tmp/local/eagerdrain"
{ echo '#!/bin/sh'; block recipe records; } > "$tmp/local/drain-events"
chmod 755 "$tmp/local/drain-events"
mount --bind "$tmp/local" /usr/local/bin
# cron runs: the line's command, as cron does.
cron() {
  status=0
  (cd / && exec env -i PATH=/usr/bin:/bin HOME=/root LOGNAME=root SHELL=/bin/sh \
    timeout 10 /bin/sh -c "$command") > "$tmp/cron.out" 2> "$tmp/cron.err" || status=$?
}
fresh
mkdir -p /var/lib/myapp
mkfifo /var/lib/myapp/events.fifo
exec 3<> /var/lib/myapp/events.fifo
printf 'one\ntwo\n' >&3
cron
expect status 0 "$status"
printf 'three\n' >&3
cron
expect status 0 "$status"
expect "standard error" "" "$(cat "$tmp/cron.err")"
expect "standard output" "" "$(cat "$tmp/cron.out")"
out=$(find /var/lib/myapp -maxdepth 1 -type f -name '*.out')
expect "what the handler wrote" "$(printf 'event: one\nevent: two\nevent: three')" \
  "$(cat $out 2>/dev/null || :)"
case="the crontab's line, its folder missing"
exec 3>&-
rm -r /var/lib/myapp
cron
[ "$status" != 0 ] || expect status "not 0" "$status"
[ -s "$tmp/cron.err" ] || expect "standard error" "why it failed" ""

cd /
exit $fail
