#!/bin/sh
# Fails when a source includes a header of a layer above its own, or of a
# layer beside it:
#   units/ < effects/ < engine/ (together viradaz-dsp) < player/ < authoring
#   audio/ sits on dsp beside the player; neither includes the other.
#   capi/ (the C interface) sits on the player.
#   shell/platform* (the console of both programs) stands on the system alone.
# The authoring sources are tools/song_*, midi_*, patch_*, json_*, bank_*; the
# rest of tools/ and shell/ are programs.
cd "$(dirname "$0")/.." || exit 1
status=0

# check FILES... -- FORBIDDEN-PREFIX...
check() {
    files=""
    while [ "$1" != "--" ]; do files="$files $1"; shift; done
    shift
    for f in $files; do
        [ -f "$f" ] || continue
        for prefix in "$@"; do
            if grep -n "^#include \"$prefix" "$f" >/dev/null; then
                grep -n "^#include \"$prefix" "$f" | sed "s|^|$f:|; s|\$|  (not below this layer)|"
                status=1
            fi
        done
    done
}

check units/*.h units/*.cpp -- effects/ engine/ player/ audio/ tools/ shell/
check effects/*.h effects/*.cpp -- engine/ player/ audio/ tools/ shell/
check engine/*.h engine/*.cpp -- player/ audio/ tools/ shell/
check player/*.h player/*.cpp -- audio/ tools/ shell/
check audio/*.h audio/*.cpp -- player/ tools/ shell/
check capi/*.h capi/*.cpp -- audio/ tools/ shell/
check shell/platform* -- units/ effects/ engine/ player/ audio/ tools/ capi/
# The public C header stands alone.
check include/viradaz/*.h -- units/ effects/ engine/ player/ audio/ tools/ shell/ capi/
check tools/song_* tools/midi_* tools/patch_* tools/json_* tools/bank_* -- \
    audio/ shell/ tools/cmd_ tools/commands.h tools/inspect.h
exit $status
