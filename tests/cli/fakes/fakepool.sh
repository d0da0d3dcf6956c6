#!/bin/sh
# A stand-in for zfs and zpool over a table of datasets, for tests and the
# demo. Called as "fakepool.sh zfs ARGS..." or "fakepool.sh zpool ARGS...".
# It answers only the exact command lines vorlune-install runs and fails any
# other with status 2. It uses shell builtins only, so PATH may hold fakes only.
#
# $FAKE_POOL_STATE is a directory holding:
#   datasets  name TAB creation (display) TAB creation (seconds) TAB used TAB mountpoint TAB mounted
#             (no empty fields: write "-")
#   pools     name TAB bootfs ("-" when unset)
#   fail      optional: whole command lines, one per line, that fail with "injected failure"
state=${FAKE_POOL_STATE:?FAKE_POOL_STATE is not set}
tab=$(printf '\t')
prog=$1
shift
line="$prog $*"

if [ -f "$state/fail" ]; then
    while IFS= read -r f; do
        if [ "$f" = "$line" ]; then
            printf '  injected failure  \n' >&2
            exit 1
        fi
    done < "$state/fail"
fi

# Prints the datasets at or below $1 (and their snapshots unless $2 is "fs"),
# as the fields named by $3; fails like zfs when $1 does not exist.
below() {
    found=
    while IFS="$tab" read -r name cdisp csecs used mp mounted; do
        [ "$name" = "$1" ] && found=1
    done < "$state/datasets"
    if [ -z "$found" ]; then
        printf "cannot open '%s': dataset does not exist\n" "$1" >&2
        exit 1
    fi
    while IFS="$tab" read -r name cdisp csecs used mp mounted; do
        case "$name" in
        *@*) [ "$2" = fs ] && continue ;;
        esac
        case "$name" in
        "$1" | "$1"/* | "$1"@*) ;;
        *) continue ;;
        esac
        case "$3" in
        display) printf '%s\t%s\t%s\t%s\n' "$name" "$cdisp" "$used" "$mp" ;;
        seconds) printf '%s\t%s\n' "$name" "$csecs" ;;
        name) printf '%s\n' "$name" ;;
        esac
    done < "$state/datasets"
}

case "$line" in
"zfs list -H -o name,mountpoint,mounted")
    while IFS="$tab" read -r name cdisp csecs used mp mounted; do
        case "$name" in
        *@*) ;;
        *) printf '%s\t%s\t%s\n' "$name" "$mp" "$mounted" ;;
        esac
    done < "$state/datasets"
    ;;
"zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r "*)
    below "${line##* }" all display
    ;;
"zfs list -H -p -t filesystem,snapshot -o name,creation -r "*)
    below "${line##* }" all seconds
    ;;
"zfs list -H -o name -r "*)
    below "${line##* }" fs name
    ;;
"zfs clone -o canmount=noauto "*)
    # The clone exists from now on, as an unmounted file system.
    printf '%s\t-\t0\t8K\t/\tno\n' "${line##* }" >> "$state/datasets"
    ;;
"zfs snapshot -r "* | "zfs set mountpoint=/ "* | "zfs destroy -r "*)
    ;;
"zpool get -H -o value bootfs "*)
    pool=${line##* }
    while IFS="$tab" read -r name bootfs; do
        if [ "$name" = "$pool" ]; then
            printf '%s\n' "$bootfs"
            exit 0
        fi
    done < "$state/pools"
    printf "cannot open '%s': no such pool\n" "$pool" >&2
    exit 1
    ;;
"zpool set bootfs="*)
    ;;
*)
    printf 'fake %s: unexpected command: %s\n' "$prog" "$line" >&2
    exit 2
    ;;
esac
exit 0
