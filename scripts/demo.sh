#!/usr/bin/env bash
# Installs what is missing, builds, then runs the agent against the bundled service double and
# shows what crosses the link: first a console session, then a desktop session with a web window.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
bash scripts/build.sh >/dev/null

bin=$PWD/build/bin
world=$(mktemp -d)
trap 'rm -rf "$world"' EXIT
mkdir -p "$world/home/.config" "$world/allusers" "$world/tmp" "$world/bin" "$world/runtime"
chmod 700 "$world/runtime"

# A private world for the agent: its settings, service configuration and temporary files.
export HOME=$world/home XDG_CONFIG_HOME=$world/home/.config ALLUSERSPROFILE=$world/allusers TMPDIR=$world/tmp
export XDG_RUNTIME_DIR=$world/runtime USER=${USER:-$(id -un)}
# The agent's warnings and critical lines on the console too, beside its log file.
echo '{"console_output": true}' > "$HOME/.KrvaLicensingAgent-log.conf"

# run_session <script> <agent command...>: the double plays the script to the agent.
run_session() {
    local script=$1
    shift
    rm -f "$ALLUSERSPROFILE/Kestrova/KrvaLicensingService/KrvaLicensingService.data"
    "$bin/krva-service-double" --all-users-profile "$ALLUSERSPROFILE" --script "$script" &
    local service=$!
    until [ -f "$ALLUSERSPROFILE/Kestrova/KrvaLicensingService/KrvaLicensingService.data" ]; do sleep 0.1; done
    local agent_status=0 service_status=0
    "$@" || agent_status=$?
    wait "$service" || service_status=$?
    echo "# agent exited with status $agent_status, service double with $service_status"
    [ "$agent_status" -eq 0 ] && [ "$service_status" -eq 0 ]
}

echo
echo "=== Console session (--no-gui): the agent's own requests, a missing outside plug-in, a bad text"
run_session scripts/demo/console.session "$bin/KrvaLicensingAgent" --no-gui

echo
echo "=== Desktop session: screen DPI, a modal web window that closes itself, a URL for the browser"
# The page's window: the bundled page, shown by the browser plug-in.
sed "s|@PAGE@|file://$PWD/scripts/demo/purchase.html|" scripts/demo/desktop.session > "$world/desktop.session"
# Stands in for the user's default browser, which xdg-open asks through $BROWSER. It also leaves
# the process id of the xdg-open that asked it.
asked=$world/browser.asked
cat > "$world/bin/browser" <<EOF
#!/bin/sh
echo "# the default browser was asked to open \$1"
echo \$PPID > "$asked"
EOF
chmod +x "$world/bin/browser"
export BROWSER=$world/bin/browser
# Chromium inside the web view refuses to run as root unless its sandbox is off.
[ "$(id -u)" -eq 0 ] && export QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS=--disable-gpu
if [ -n "${DISPLAY:-}" ]; then
    run_session "$world/desktop.session" "$bin/KrvaLicensingAgent"
else
    run_session "$world/desktop.session" xvfb-run -a -s "-screen 0 1920x1080x24" "$bin/KrvaLicensingAgent"
fi

# xdg-open, which the agent started, may reach the stand-in only after the agent has gone: wait
# for it, and for xdg-open to end, so that nothing of theirs comes after the demo.
for _ in $(seq 100); do
    [ -s "$asked" ] && break
    sleep 0.1
done
if [ -s "$asked" ]; then
    for _ in $(seq 50); do
        kill -0 "$(cat "$asked")" 2>/dev/null || break
        sleep 0.1
    done
else
    echo "# xdg-open did not ask \$BROWSER within 10 s (a desktop environment may have a browser setting of its own)"
fi
