#!/bin/sh
# Fails unless the shared library exports exactly the functions its header
# declares with VZ_API, each under a version node VIRADAZ_0 or VIRADAZ_0.N,
# those of an earlier release's header (OLD_HEADER, when given) still under
# VIRADAZ_0, and carries a SONAME. Usage: check_exports.sh LIBRARY HEADER [OLD_HEADER]
set -u
lib=$1
header=$2
old=${3:-}
status=0

declared=$(sed -n 's/^VZ_API .*[ *(]\(vz_[a-z0-9_]*\)[)]*(.*/\1/p' "$header" | sort)
# Defined dynamic symbols, without the version definition itself.
exported=$(nm -D --defined-only "$lib" | awk '$2 != "A" { print $3 }' | sed 's/@.*//' | sort)

if [ -z "$declared" ]; then
    echo "$header: no VZ_API functions found"
    exit 1
fi
if [ "$declared" != "$exported" ]; then
    echo "$lib: the exported symbols differ from those $header declares:"
    printf '%s\n' "$declared" >/tmp/check_exports.$$.declared
    printf '%s\n' "$exported" >/tmp/check_exports.$$.exported
    diff /tmp/check_exports.$$.declared /tmp/check_exports.$$.exported | sed -n 's/^[<>]/&/p' |
        sed 's/^</  declared, not exported:/; s/^>/  exported, not declared:/'
    rm -f /tmp/check_exports.$$.declared /tmp/check_exports.$$.exported
    status=1
fi
unversioned=$(nm -D --defined-only "$lib" | awk '$2 != "A" && $3 !~ /@@VIRADAZ_0(\.[0-9]+)?$/ { print $3 }')
if [ -n "$unversioned" ]; then
    echo "$lib: symbols outside the versions VIRADAZ_0 and VIRADAZ_0.N: $unversioned"
    status=1
fi
if [ -n "$old" ]; then
    for f in $(sed -n 's/^VZ_API .*[ *(]\(vz_[a-z0-9_]*\)[)]*(.*/\1/p' "$old"); do
        nm -D --defined-only "$lib" | grep -q " $f@@VIRADAZ_0\$" ||
            { echo "$lib: $f, of $old, is no longer exported as $f@@VIRADAZ_0"; status=1; }
    done
fi
if ! objdump -p "$lib" | grep -q 'SONAME *libviradaz\.so\.[0-9]'; then
    echo "$lib: no SONAME libviradaz.so.N"
    status=1
fi
[ $status = 0 ] && echo "$lib: exports exactly the $(printf '%s\n' "$declared" | wc -l) functions of $header"
exit $status
