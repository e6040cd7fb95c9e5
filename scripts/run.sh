#!/usr/bin/env bash
# Installs what is missing, builds the engine and runs its main job on the built-in simulated machine: the main
# display and the system sound, encoded with the default encoders, streamed over SRT to a local listener that records
# them. Prints where the recording is and what it holds. DURATION (seconds, default 10) sets the length.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target StravikVideoEngine
out="$PWD/$build/run"
mkdir -p "$out"
recording="$out/capture.ts"

# A free local port for the listener.
port=""
for _ in $(seq 1 50); do
  candidate=$(shuf -i 20000-60000 -n 1)
  if ! ss -Hlun "sport = :$candidate" | grep -q .; then port=$candidate; break; fi
done
[ -n "$port" ] || { echo "no free port found"; exit 1; }

srt-live-transmit -q "srt://127.0.0.1:$port?mode=listener" file://con > "$recording" &
listener=$!
trap 'kill $listener 2>/dev/null || true' EXIT
for _ in $(seq 1 50); do ss -Hlun "sport = :$port" | grep -q . && break; sleep 0.1; done

set +e
(cd "$out" && "../app/StravikVideoEngine" --duration="${DURATION:-10}" "srt://127.0.0.1:$port?streamid=main")
status=$?
set -e
sleep 0.5
kill $listener 2>/dev/null || true
wait $listener 2>/dev/null || true

echo "StravikVideoEngine exited with status $status"
echo "Recording: $recording"
ffprobe -v error -show_entries stream=codec_type,codec_name,width,height,sample_rate,channels -of compact=p=0 "$recording" | sort -u || true
exit $status
