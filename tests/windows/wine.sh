#!/bin/bash
# Runs a Windows program under Wine, headless and quiet:
#   wine.sh PROGRAM.exe ARGS...   runs it; its exit status is the program's
#   wine.sh --start [KTZ.exe]     makes the prefix when it is missing and keeps
#                                 a wine server running for the runs that follow;
#                                 given ktz.exe, starts DirectSound up in it
#   wine.sh --stop                stops that server
# WINEPREFIX names the prefix (the tests give each build its own); the
# default is Wine's own. Wine's helper processes never hold the caller's
# standard output or error open: they are started with --start.
set -u
export WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine}"

command -v wine >/dev/null || { echo "wine.sh: wine not found" >&2; exit 127; }

case "${1:-}" in
    --start)
        log="$WINEPREFIX.log"
        if [ ! -f "$WINEPREFIX/.ready" ]; then
            rm -rf "$WINEPREFIX"
            mkdir -p "$WINEPREFIX"
            # Sound goes to PulseAudio alone: with no server there, the
            # program sees no device, and ALSA is not tried in its place.
            # Windows are those of the null display driver: with none at
            # all, the first window asked for (the desktop, which a console
            # needs for its first key) waits seconds for a display.
            wine wineboot --init </dev/null >"$log" 2>&1 && wineserver -w &&
                wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /d pulse /f </dev/null \
                    >>"$log" 2>&1 &&
                wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null \
                    >>"$log" 2>&1 && wineserver -w && [ -f "$WINEPREFIX/system.reg" ] ||
                { echo "wine.sh: the prefix could not be made:" >&2; cat "$log" >&2; exit 1; }
            touch "$WINEPREFIX/.ready"
        fi
        # A server that stays a while after the last program: later starts are quick.
        wineserver -p30 </dev/null >>"$log" 2>&1
        # The services a program may need, started now, away from the caller's output.
        wine wineboot --init </dev/null >>"$log" 2>&1
        # The first use of DirectSound in a server's life takes seconds, which
        # would count against the first program's device open: made here,
        # with no sound server to reach.
        if [ -n "${2:-}" ]; then
            PULSE_SERVER=unix:/nonexistent wine "$2" play --list-devices </dev/null >>"$log" 2>&1
        fi
        exit 0
        ;;
    --stop)
        wineserver -k </dev/null >/dev/null 2>&1
        exit 0
        ;;
esac
exec wine "$@"
