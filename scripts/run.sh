#!/usr/bin/env bash
# Sets up a fresh machine and shows the whole installation working: installs
# what is missing, starts Firebird, creates the installation database, builds,
# then runs the three services at once, each against a simulated core service
# of its own, the real database and its simulated outside world:
#   VorMonSvc     with simulated desktop clients that log in and poll, and an
#                 alarm raised by one of them, received by the others,
#                 accepted in the database and ended; a second VorMonSvc in
#                 Dynamic mode with clients logging in by employee number;
#   VorOneWireSvc with a simulated 1-Wire adapter on TCP carrying a
#                 temperature, a humidity and a counter sensor;
#   VorSyncSvc    with two simulated synchronization clients.
# Every program logs to build/demo/logs/<name>.log; the console shows what the
# desktop clients receive, the alarm's steps and, every 10 s, a short summary
# read from the database and the logs. Ctrl+C (or --seconds N, or
# VORLAK_DEMO_SECONDS=N) stops everything: the clients first, then the
# services, then the simulated programs.
#
#   bash scripts/run.sh [--seconds N]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

seconds=${VORLAK_DEMO_SECONDS:-0}
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds wants a number}; shift 2 ;;
    *) echo "usage: bash scripts/run.sh [--seconds N]" >&2; exit 2 ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "--seconds wants a whole number" >&2; exit 2 ;; esac

bash scripts/deps.sh
fb=$(bash scripts/firebird.sh); eval "$fb"
bash scripts/installdb.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAK_BENCH=OFF >/dev/null
cmake --build "$build" -j "${VORLAK_JOBS:-$(nproc)}" --target VorMonSvc VorOneWireSvc VorSyncSvc core_peer write_settings \
  demo_objects_file sync_objects_file desktop_peer ow_farm sync_client_peer
bin="$root/$build"

# Ports: one simulated core per service (each serves one service login).
CORE_MON=4701 CORE_OW=4711 CORE_SYNC=4721 CORE_DYN=4741
DESKTOP=4704 DESKTOP_DYN=4744 SYNC_A=4702 SYNC_B=4703 ADAPTER=4731 FARM_CONTROL=4732

demo="$root/build/demo"
logs="$demo/logs"
rm -rf "$logs" "$demo/run" "$demo/run-dynamic"
mkdir -p "$demo/config" "$demo/config-dynamic" "$demo/run" "$demo/run-dynamic" "$logs"
chmod 700 "$demo/config" "$demo/config-dynamic"
export VORLAK_CONFIG_DIR="$demo/config" VORLAK_RUN_DIR="$demo/run"
# Secrets travel in environment variables only: the settings writer stores
# them encrypted, the cores read theirs with --password-env.
VORLAK_DEMO_CORE_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
VORLAK_DEMO_ADAPTER_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export VORLAK_DEMO_CORE_PASSWORD VORLAK_DEMO_ADAPTER_PASSWORD
# isql-fb alone gets the database password, in its environment.
fb_user=$VORLAK_FB_USER fb_password=$VORLAK_FB_PASSWORD
db=127.0.0.1:vorlak_serv
sql() { ISC_USER=$fb_user ISC_PASSWORD=$fb_password isql-fb -q -b -ch UTF8 "$db" 2>&1; }

write_settings() {  # KEY CORE_PORT [more write_settings arguments]
  local key=$1 port=$2
  shift 2
  "$bin/tests/peers/settings_writer/write_settings" "$key" \
    - Version int32 1 \
    General "Core service address" string 127.0.0.1 \
    General "Core service port" int32 "$port" \
    General "Core service password" secret VORLAK_DEMO_CORE_PASSWORD \
    Database "Server address" string 127.0.0.1 \
    Database "Port number" int32 3050 \
    Database "Database name" string vorlak_serv \
    Database "Username" string "$VORLAK_FB_USER" \
    Database "Password" secret VORLAK_FB_PASSWORD "$@"
}
write_settings 'Software\Vorlak\PanicAlarm' $CORE_MON \
  Other "Clients port" int32 $DESKTOP Other "Clients mode" int32 0
# A second panic alarm service in Dynamic mode (clients log in by a user's
# employee number), with settings and run folders of its own.
VORLAK_CONFIG_DIR="$demo/config-dynamic" write_settings 'Software\Vorlak\PanicAlarm' $CORE_DYN \
  Other "Clients port" int32 $DESKTOP_DYN Other "Clients mode" int32 1
write_settings 'Software\VorLak\1-Wire' $CORE_OW
write_settings 'Software\Vorlak\Synchronizer' $CORE_SYNC

# What each core hands its service at login.
"$bin/tests/peers/core/demo_objects_file" "$demo/panic-objects.bin" panic \
  --station 110:12:Reception --station 111:13:Vault --station 112:14:Lobby --station 113:15:Garage
"$bin/tests/peers/core/demo_objects_file" "$demo/dyn-objects.bin" panic
"$bin/tests/peers/core/demo_objects_file" "$demo/ow-objects.bin" ow --service 9 \
  --controller 100:Boiler-room \
  --node 101:100:28010A0000000094:Temperature \
  --node 102:100:26010B0000000026:Humidity \
  --node 103:100:01010C000000002B:Counter
"$bin/tests/peers/core/sync_objects_file" "$demo/sync-objects.bin" \
  --sync-system 10:Branch-A:127.0.0.1:$SYNC_A:1 \
  --sync-system 11:Branch-B:127.0.0.1:$SYNC_B:1
printf '[General]\r\nName = Vorlak demo core\r\n' > "$demo/core.ini"

# The 1-Wire controller and its nodes in the database (polled every short
# minute, see VORLAK_OW_MINUTE_MS below); readings of earlier runs go, and so
# do the stations the service made for the "-1" client of earlier runs and
# the demo alarms an interrupted run left open.
sql > "$logs/db-setup.log" <<SQL || { cat "$logs/db-setup.log"; exit 1; }
DELETE FROM VW_PA_LIGHT_CLIENTS WHERE NAME LIKE 'Station % (127.0.0.1)';
UPDATE OR INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, VALID) VALUES (9001, '1001', 'Jonas Demo', 1) MATCHING (ID);
UPDATE OR INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, VALID) VALUES (9002, '1002', 'Ona Demo', 1) MATCHING (ID);
UPDATE ALARMS SET ACCEPT_USER_ID = 1, ACCEPT_TIME = CURRENT_TIMESTAMP WHERE ACCEPT_USER_ID IS NULL
  AND EVENT_ID IN (SELECT ID FROM LOG WHERE EVENT_CODE = 9700 AND PARAM1 = 'Help needed in the lobby');
DELETE FROM OW_READINGS WHERE NODE_ID IN (101, 102, 103);
DELETE FROM VW_OW_NODES WHERE ID IN (101, 102, 103);
DELETE FROM VW_OW_CONTROLLERS WHERE ID = 100;
INSERT INTO VW_OW_CONTROLLERS (ID, NAME, ENABLED, COM_TYPE, COM_ADDRESS, COM_PASSWORD, COM_TIMEOUT)
  VALUES (100, 'Boiler-room', 1, 1, '127.0.0.1:$ADAPTER', '$VORLAK_DEMO_ADAPTER_PASSWORD', 5);
INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL)
  VALUES (101, 'Temperature', 1, 100, '28010A0000000094', 1);
INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL)
  VALUES (102, 'Humidity', 1, 100, '26010B0000000026', 1);
INSERT INTO VW_OW_NODES (ID, NAME, ENABLED, CONTROLLER_ID, ROM, POLLING_INTERVAL)
  VALUES (103, 'Counter', 1, 100, '01010C000000002B', 1);
COMMIT;
SQL
# The adapter farm reads its script from a file kept private (the adapter password).
umask 077
cat > "$demo/farm.script" <<FARM
adapter boiler tcp $ADAPTER password=$VORLAK_DEMO_ADAPTER_PASSWORD
temp boiler 28 2561 21.5
battery boiler 2817 5.0 2.4 22.0
counter boiler 3073 100 0
rate boiler 01010C000000002B 2 0
FARM
umask 022

# Each program runs in a session of its own (so that a stop reaches its
# children too), in one of three stop stages: the clients first, then the
# services, then the simulated outside world they talk to.
peers=() services=() clients=()
start() {  # STAGE NAME COMMAND...: output to logs/NAME.log
  local stage=$1 name=$2
  shift 2
  setsid "$@" > "$logs/$name.log" 2>&1 < /dev/null &
  eval "$stage+=($!)"
}
stop_all() {  # PID...: SIGTERM to each session, SIGKILL to what is left after 10 s
  local p alive
  for p in "$@"; do kill -TERM -- "-$p" 2>/dev/null || true; done
  for _ in $(seq 100); do
    alive=0
    for p in "$@"; do kill -0 -- "-$p" 2>/dev/null && alive=1; done
    [ $alive = 0 ] && return 0
    sleep 0.1
  done
  for p in "$@"; do
    kill -0 -- "-$p" 2>/dev/null && echo "process group $p did not stop in 10 s; killed" >&2
    kill -KILL -- "-$p" 2>/dev/null || true
  done
}
stopping=0
cleanup() {
  [ $stopping = 1 ] && return
  stopping=1
  set +e
  trap '' INT TERM
  echo
  echo "Stopping ..."
  stop_all "${clients[@]}"
  stop_all "${services[@]}"
  stop_all "${peers[@]}"
  wait 2>/dev/null || true
  rm -f "$demo/farm.script"
  echo "Stopped. Logs in $logs"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The event-log rows of this run are those after the last one now, taken before
# any service starts (a service may write its first rows within a second).
query() { sql | sed -n '/^ *-\?[0-9]/{s/  */ /g;s/^ /  /;p}' || true; }
scalar() { query | tr -d ' '; }
first_log=$(scalar <<'SQL'
SELECT COALESCE(MAX(ID), 0) FROM LOG;
SQL
)
[ -n "$first_log" ] || first_log=0

for s in mon:$CORE_MON:panic dyn:$CORE_DYN:dyn ow:$CORE_OW:ow sync:$CORE_SYNC:sync; do
  IFS=: read -r name port objects <<< "$s"
  start peers "core-$name" "$bin/tests/peers/core/core_peer" --port "$port" --ini "$demo/core.ini" \
    --objects "$demo/$objects-objects.bin" --password-env VORLAK_DEMO_CORE_PASSWORD
done
start peers ow-farm "$bin/tests/peers/ow_farm/ow_farm" --control $FARM_CONTROL --script "$demo/farm.script"
start peers sync-client-a "$bin/tests/peers/sync_client/sync_client_peer" --port $SYNC_A \
  --records "A-records" --add-department 501:Kaunas:7,8
start peers sync-client-b "$bin/tests/peers/sync_client/sync_client_peer" --port $SYNC_B \
  --add-department 502:Vilnius --errors 1 --messages "1 row skipped"
sleep 0.5

start services VorMonSvc "$bin/Services/PanicAlarm/VorMonSvc" SVC DEBUG
start services VorMonSvc-dynamic env VORLAK_CONFIG_DIR="$demo/config-dynamic" VORLAK_RUN_DIR="$demo/run-dynamic" \
  "$bin/Services/PanicAlarm/VorMonSvc" SVC DEBUG
start services VorOneWireSvc env VORLAK_OW_MINUTE_MS=2000 "$bin/Services/OneWire/VorOneWireSvc" SVC DEBUG
start services VorSyncSvc "$bin/Services/Sync/VorSyncSvc" SVC DEBUG
unset VORLAK_FB_PASSWORD VORLAK_DEMO_CORE_PASSWORD VORLAK_DEMO_ADAPTER_PASSWORD

# Desktop clients: two stations by their index and one that asks for any free
# station ("-1"); each logs in, asks its settings, polls and logs out again.
# Desktop clients. Reception (station 12) and Vault (13) stay logged in and
# poll once a second, in the long wait while nothing is pending, printing
# every answer that ends a wait; a third client asks for a station by its
# address ("-1"), polls and logs out every few seconds. Every line carries
# the time it arrived.
stamp() { while IFS= read -r line; do printf '[%(%T)T] %s\n' -1 "$line"; done; }
export -f stamp
desktop() {  # PORT NAME ID ACTION...: repeated while the demo runs
  local port=$1 name=$2 id=$3
  shift 3
  start clients "desktop-$name" bash -c '
    program=$0 port=$1 id=$2 name=$3
    shift 3
    while :; do
      "$program" --port "$port" --id "$id" --name "$name" "$@" 2>&1 | stamp
      sleep 3
    done' "$bin/tests/peers/desktop/desktop_peer" "$port" "$id" "$name" "$@"
}
waits=()
for _ in $(seq 40); do waits+=(wait sleep=1000); done
# The boiler room warms and cools, its air dries and dampens: new values
# through the farm's control channel every few seconds.
start clients ow-weather bash -c '
  exec 3<>"/dev/tcp/127.0.0.1/$0" || exit 1
  t=215 v=24
  while sleep 3; do
    t=$((t + RANDOM % 11 - 5)) v=$((v + RANDOM % 5 - 2))
    [ $v -lt 18 ] && v=18; [ $v -gt 30 ] && v=30
    printf "set-temp boiler 28010A0000000094 %d.%d\n" $((t / 10)) $((t % 10)) >&3; read -r a <&3
    printf "set-volt boiler 26010B0000000026 5.0 %d.%d\n" $((v / 10)) $((v % 10)) >&3; read -r b <&3
    echo "temperature $((t / 10)).$((t % 10)) C: $a; humidity sensor output $((v / 10)).$((v % 10)) V: $b"
  done' $FARM_CONTROL
sleep 1
desktop $DESKTOP reception 12 settings "${waits[@]}" quit
desktop $DESKTOP vault 13 settings "${waits[@]}" quit
desktop $DESKTOP auto -1 settings poll quit
desktop $DESKTOP_DYN jonas 1001 settings "${waits[@]}" quit
desktop $DESKTOP_DYN ona 1002 settings poll quit

echo "Demo running; logs in $logs. $([ "$seconds" -gt 0 ] && echo "Stops after $seconds s." || echo "Ctrl+C stops it.")"
summary() {
  echo "---- $(date +%T) summary ----"
  local n
  for n in reception vault auto jonas ona; do
    printf '%-26s %s logins (%s), %s station statuses and %s alarm answers received\n' "desktop client $n:" \
      "$(grep -ac 'Welcome' "$logs/desktop-$n.log" || true)" \
      "$(grep -a 'Station ID = ' "$logs/desktop-$n.log" | tail -1 | sed 's/.*= /station /'),$(grep -a 'Clients mode = ' "$logs/desktop-$n.log" | tail -1 | sed 's/.*= / /')" \
      "$(grep -ac '^\[[0-9:]*\] 207 ' "$logs/desktop-$n.log" || true)" \
      "$(grep -acE '^\[[0-9:]*\] 20[12] ' "$logs/desktop-$n.log" || true)"
  done
  echo "panic alarm cores: $(grep -c ' <- ' "$logs/core-mon.log" || true) frames from the static VorMonSvc, of them" \
    "$(grep -c 'SysObjectStatus' "$logs/core-mon.log" || true) station statuses; $(grep -c ' <- ' "$logs/core-dyn.log" || true)" \
    "from the dynamic one, of them $(grep -c 'ClientsUpdate' "$logs/core-dyn.log" || true) client updates"
  echo "1-Wire readings (node, name, latest value, time, rows so far):"
  query <<'SQL'
SELECT r.NODE_ID, CAST(n.NAME AS VARCHAR(12)), CAST(r.READ_VALUE AS NUMERIC(12,3)), CAST(r.READ_TIME AS TIME),
  (SELECT COUNT(*) FROM OW_READINGS x WHERE x.NODE_ID = r.NODE_ID)
FROM OW_READINGS r JOIN VW_OW_NODES n ON n.ID = r.NODE_ID
WHERE r.ID = (SELECT MAX(ID) FROM OW_READINGS y WHERE y.NODE_ID = r.NODE_ID AND y.FLAG IS NULL) ORDER BY r.NODE_ID;
SQL
  echo "sync: the core got $(grep -c 'SysObjectConfig' "$logs/core-sync.log" || true) object changes and" \
    "$(grep -c 'RecordChanged' "$logs/core-sync.log" || true) record events; client A served" \
    "$(grep -c 'ended: eof-after-quit' "$logs/sync-client-a.log" || true), client B" \
    "$(grep -c 'ended: eof-after-quit' "$logs/sync-client-b.log" || true) conversations"
}
event_log() {  # the event-log rows of this run: sync conversations, added departments, alarms
  echo "Event log of this run (id, code, object, user, time, text):"
  query <<SQL
SELECT ID, EVENT_CODE, OBJECT_ID, USER_ID, CAST(LOG_TIME AS TIME), CAST(COALESCE(PARAM1, '') AS VARCHAR(60)) FROM LOG
WHERE ID > $first_log AND (EVENT_CODE IN (300, 301, 302, 303, 9700, 9701) OR (EVENT_CODE = 11 AND OBJECT_ID IN (501, 502)))
ORDER BY ID;
SQL
}

# What the desktop clients receive beyond idle answers and station statuses
# comes to the console as it arrives, once for as long as it repeats (an
# alarm is answered to every poll until it ends); the first idle answer
# after it shows that it is over.
declare -A shown=() last=()
echo_desktop() {
  local n f count line text
  for n in reception vault auto raiser jonas ona; do
    f="$logs/desktop-$n.log"
    [ -f "$f" ] || continue
    count=$(wc -l < "$f")
    [ "$count" -gt "${shown[$n]:-0}" ] || continue
    while IFS= read -r line; do
      text=${line#\[*\] }
      case "$text" in
        20[1-6]\ *|[45][0-9][0-9]\ *)
          [ "$text" = "${last[$n]:-}" ] || echo "desktop $n $line"
          last[$n]=$text ;;
        "200 Ok")
          [ -n "${last[$n]:-}" ] && echo "desktop $n $line (nothing pending)"
          last[$n]="" ;;
      esac
    done < <(sed -n "$((${shown[$n]:-0} + 1)),${count}p" "$f")
    shown[$n]=$count
  done
}

# The alarm, end to end: a client raises it, the others receive it, an
# operator accepts it in the database, the service ends it.
alarm_phase=0 alarm_at=0 alarm_id=""
alarm_step() {
  local elapsed=$((SECONDS - start_time)) ended
  case $alarm_phase in
    0) [ $elapsed -ge 10 ] || return 0
       echo ">>> $(date +%T) a client at any free station raises an alarm"
       start clients desktop-raiser bash -c '"$0" --port "$1" --id -1 --name Lobby "alarm=Help needed in the lobby=Visitor fell" quit 2>&1 | stamp' \
         "$bin/tests/peers/desktop/desktop_peer" $DESKTOP
       alarm_phase=1 alarm_at=$SECONDS ;;
    1) alarm_id=$(scalar <<SQL
SELECT MAX(a.EVENT_ID) FROM ALARMS a JOIN LOG l ON l.ID = a.EVENT_ID
WHERE a.EVENT_ID > $first_log AND a.ACCEPT_USER_ID IS NULL AND l.PARAM1 = 'Help needed in the lobby';
SQL
)
       if [ -n "$alarm_id" ]; then
         echo ">>> $(date +%T) the alarm is event-log row $alarm_id, waiting for an operator"
         alarm_phase=2 alarm_at=$SECONDS
       elif [ $((SECONDS - alarm_at)) -ge 20 ]; then
         echo ">>> no alarm row appeared within 20 s; see $logs/VorMonSvc.log"; alarm_phase=9
       fi ;;
    2) [ $((SECONDS - alarm_at)) -ge 5 ] || return 0
       echo ">>> $(date +%T) operator 1 accepts alarm $alarm_id in the database"
       sql > "$logs/accept.log" <<SQL
UPDATE OR INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, VALID) VALUES (9001, '1001', 'Jonas Demo', 1) MATCHING (ID);
UPDATE OR INSERT INTO USERS (ID, EMPLOYEE_NUMBER, FULLNAME, VALID) VALUES (9002, '1002', 'Ona Demo', 1) MATCHING (ID);
UPDATE ALARMS SET ACCEPT_USER_ID = 1, ACCEPT_TIME = CURRENT_TIMESTAMP WHERE EVENT_ID = $alarm_id AND ACCEPT_USER_ID IS NULL;
COMMIT;
SQL
       alarm_phase=3 alarm_at=$SECONDS ;;
    3) ended=$(scalar <<SQL
SELECT COUNT(*) FROM LOG WHERE ID > $alarm_id AND EVENT_CODE = 9701;
SQL
)
       if [ "${ended:-0}" -gt 0 ]; then
         echo ">>> $(date +%T) the service ended the alarm"
         event_log
         alarm_phase=9
       elif [ $((SECONDS - alarm_at)) -ge 20 ]; then
         echo ">>> the alarm did not end within 20 s; see $logs/VorMonSvc.log"; alarm_phase=9
       fi ;;
  esac
}

start_time=$SECONDS
next=$((SECONDS + 8))
while :; do
  if [ "$seconds" -gt 0 ] && [ $((SECONDS - start_time)) -ge "$seconds" ]; then break; fi
  for p in "${peers[@]}" "${services[@]}"; do
    kill -0 "$p" 2>/dev/null || { echo "a demo program ended early; see $logs"; exit 1; }
  done
  echo_desktop
  alarm_step
  if [ $SECONDS -ge $next ]; then summary; next=$((SECONDS + 10)); fi
  sleep 0.5
done
echo_desktop
[ $((next - SECONDS)) -ge 8 ] || summary  # unless one was just shown
event_log
