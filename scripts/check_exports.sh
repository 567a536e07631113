#!/bin/sh
# Fails unless the shared library exports exactly the functions its header
# declares with VZ_API, all under the version VIRADAZ_0, and carries a
# SONAME. Usage: check_exports.sh LIBRARY HEADER
set -u
lib=$1
header=$2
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
unversioned=$(nm -D --defined-only "$lib" | awk '$2 != "A" && $3 !~ /@@VIRADAZ_0$/ { print $3 }')
if [ -n "$unversioned" ]; then
    echo "$lib: symbols outside the version VIRADAZ_0: $unversioned"
    status=1
fi
if ! objdump -p "$lib" | grep -q 'SONAME *libviradaz\.so\.[0-9]'; then
    echo "$lib: no SONAME libviradaz.so.N"
    status=1
fi
[ $status = 0 ] && echo "$lib: exports exactly the $(printf '%s\n' "$declared" | wc -l) functions of $header"
exit $status
