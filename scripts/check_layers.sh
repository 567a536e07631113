#!/bin/sh
# Every folder is one layer. A source may include headers of its own folder
# and of the folders its layer stands on, and nothing else of ours; a folder
# not in the table below fails, so a new one is placed on purpose.
#
#   units < effects < engine            the sound path (viradaz::dsp)
#   resample                            on the system alone (the output rate converter)
#   player                              on the sound path and resample
#   audio                               on the sound path, beside the player
#   authoring                           on the player
#   live (the synthesizer as an instrument) on authoring and the player
#   lv2 (the instrument plugin)         on live and resample
#   platform                            on the system alone
#   capi (and its include/)             on the player (and resample); its public header on nothing
#   gstreamer (the GStreamer plugin)    on the C interface's public header alone
#   shell (viradaz)                     on the player, audio and platform
#   ktz (and ktz/play)                  on live, authoring, the player, audio and platform
#   web (the page)                      on live, authoring and the player
#   dev, tests, bench, fuzz             anything
cd "$(dirname "$0")/.." || exit 1

dsp="units effects engine"
allowed() {
    case "$1" in
        units) echo "units" ;;
        effects) echo "units effects" ;;
        engine) echo "$dsp" ;;
        resample) echo "resample" ;;
        player) echo "$dsp resample player" ;;
        audio) echo "$dsp audio" ;;
        authoring) echo "$dsp resample player authoring" ;;
        live) echo "$dsp resample player authoring live" ;;
        lv2) echo "$dsp resample player authoring live lv2" ;;
        platform) echo "platform" ;;
        capi/include) echo "" ;;
        capi) echo "$dsp resample player capi" ;;
        gstreamer) echo "gstreamer" ;;
        shell) echo "$dsp resample player audio platform shell" ;;
        ktz) echo "$dsp resample player audio platform authoring live ktz" ;;
        web) echo "$dsp resample player authoring live web" ;;
        dev|tests|bench|fuzz|examples) echo "*" ;;
        *) echo "?" ;;
    esac
}

status=0
files=$(git ls-files --cached --others --exclude-standard '*.h' '*.cpp' '*.c' '*.inc' 2>/dev/null)
[ -n "$files" ] || files=$(find . -path ./build\* -prune -o \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print | sed 's|^\./||')
for f in $files; do
    [ -f "$f" ] || continue
    case "$f" in
        capi/include/*) layer=capi/include ;;
        */*) layer=${f%%/*} ;;
        *) layer=top ;;
    esac
    ok=$(allowed "$layer")
    [ "$ok" = "*" ] && continue
    if [ "$ok" = "?" ]; then
        echo "$f: the folder $layer is not a known layer (add it to scripts/check_layers.sh)"
        status=1
        continue
    fi
    # Our own includes name a folder: "engine/synth_engine.h".
    grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]*/' "$f" | while IFS= read -r line; do
        target=$(printf '%s\n' "$line" | sed 's|^[^"]*"\([a-z_]*\)/.*|\1|')
        # The generated release number (viradaz/version.h) is everyone's; the
        # public header (viradaz/viradaz.h) is the C interface's.
        case "$line" in *'"viradaz/version.h"'*) continue ;; esac
        case "$target" in viradaz) target=capi ;; esac
        found=0
        for l in $ok; do [ "$l" = "$target" ] && found=1; done
        # The public header may include its version header.
        [ "$layer" = capi/include ] && [ "$target" = capi ] && found=1
        [ $found = 1 ] || echo "$f:${line%%:*}: includes $target/ (not below this layer)"
    done | grep . && status=1
done
exit $status
