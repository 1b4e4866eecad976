#!/usr/bin/env bash
# Sets up a fresh machine and runs the panic alarm service in the console:
# installs what is missing, starts Firebird, creates the installation database,
# builds, starts the simulated core service on port 4701, writes the service's
# settings and runs "VorMonSvc SVC DEBUG" until Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
bash scripts/deps.sh
eval "$(bash scripts/firebird.sh)"
bash scripts/installdb.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLAK_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target VorMonSvc core_peer write_settings

demo="$root/build/demo"
mkdir -p "$demo/config" "$demo/run"
chmod 700 "$demo/config"
export VORLAK_CONFIG_DIR="$demo/config" VORLAK_RUN_DIR="$demo/run"
export VORLAK_DEMO_CORE_PASSWORD=demo
printf '[General]\r\nName = Vorlak demo core\r\n' > "$demo/core.ini"

"$build/tests/peers/settings_writer/write_settings" 'Software\Vorlak\PanicAlarm' \
  - Version int32 1 \
  General "Core service address" string 127.0.0.1 \
  General "Core service port" int32 4701 \
  General "Core service password" secret VORLAK_DEMO_CORE_PASSWORD \
  Database "Server address" string 127.0.0.1 \
  Database "Port number" int32 3050 \
  Database "Database name" string vorlak_serv \
  Database "Username" string "$VORLAK_FB_USER" \
  Database "Password" secret VORLAK_FB_PASSWORD

"$build/tests/peers/core/core_peer" --port 4701 --ini "$demo/core.ini" --service 8 --password demo > "$demo/core.log" 2>&1 &
core=$!
trap 'kill $core 2>/dev/null; wait $core 2>/dev/null || true' EXIT
echo "Simulated core service on port 4701 (frames in $demo/core.log); press Ctrl+C to stop."
unset VORLAK_FB_PASSWORD VORLAK_DEMO_CORE_PASSWORD
"$build/Services/PanicAlarm/VorMonSvc" SVC DEBUG || true
