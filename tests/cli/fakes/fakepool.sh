#!/bin/sh
# A stand-in for zfs and zpool over a table of datasets, for tests and the
# demo. Called as "fakepool.sh zfs ARGS..." or "fakepool.sh zpool ARGS...".
# It answers only the exact command lines vorlune-install runs and fails any
# other with status 2. It uses shell builtins only, so PATH may hold fakes only.
# Like the real tools, snapshot, clone, set and destroy change the table, and
# refuse what the real ones refuse: a snapshot or clone that exists already,
# a destroy of a missing dataset or of the origin of a clone.
#
# $FAKE_POOL_STATE is a directory holding:
#   datasets  name TAB creation (display) TAB creation (seconds) TAB used TAB mountpoint TAB mounted
#             [TAB origin] (no empty fields: write "-")
#   pools     name TAB bootfs ("-" when unset)
#   canmount  optional: name TAB canmount (a dataset it does not list has canmount=on)
#   fail      optional: whole command lines, one per line, that fail with "injected failure"
state=${FAKE_POOL_STATE:?FAKE_POOL_STATE is not set}
tab=$(printf '\t')
nl='
'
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

# exists NAME: the table holds NAME.
exists() {
    while IFS="$tab" read -r e_name e_rest; do
        [ "$e_name" = "$1" ] && return 0
    done < "$state/datasets"
    return 1
}

# Prints the datasets at or below $1 (and their snapshots unless $2 is "fs"),
# as the fields named by $3; fails like zfs when $1 does not exist.
below() {
    if ! exists "$1"; then
        printf "cannot open '%s': dataset does not exist\n" "$1" >&2
        exit 1
    fi
    while IFS="$tab" read -r name cdisp csecs used mp mounted origin; do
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
        origin) printf '%s\t%s\n' "$name" "${origin:--}" ;;
        mounting)
            canmount_of "$name"
            printf '%s\t%s\t%s\n' "$name" "$cm" "$mp"
            ;;
        esac
    done < "$state/datasets"
}

# canmount_of NAME: sets $cm to NAME's canmount ("on" unless the table says otherwise).
canmount_of() {
    cm=on
    [ -f "$state/canmount" ] || return 0
    while IFS="$tab" read -r c_name c_value; do
        [ "$c_name" = "$1" ] && cm=$c_value
    done < "$state/canmount"
}

# takes NAME TARGET: "zfs destroy -r NAME" takes TARGET with it.
takes() {
    [ "$2" = "$1" ] && return 0
    case "$1" in
    *@*)
        case "$2" in
        "${1%%@*}"/*@"${1#*@}") return 0 ;;
        esac
        ;;
    *)
        case "$2" in
        "$1"/* | "$1"@*) return 0 ;;
        esac
        ;;
    esac
    return 1
}

# destroy NAME: removes what "zfs destroy -r NAME" takes, unless one of those
# is the origin of a dataset that stays.
destroy() {
    found=
    dependents=
    kept=
    while IFS= read -r row; do
        name=${row%%"$tab"*}
        origin=${row##*"$tab"}
        if takes "$1" "$name"; then
            found=1
        else
            kept="$kept$row$nl"
            case "$row" in
            *"$tab"*"$tab"*"$tab"*"$tab"*"$tab"*"$tab"*) takes "$1" "$origin" && dependents="$dependents$name$nl" ;;
            esac
        fi
    done < "$state/datasets"
    if [ -z "$found" ]; then
        case "$1" in
        *@*) printf 'could not find any snapshots to destroy; check snapshot names.\n' >&2 ;;
        *) printf "cannot open '%s': dataset does not exist\n" "$1" >&2 ;;
        esac
        exit 1
    fi
    if [ -n "$dependents" ]; then
        case "$1" in
        *@*) what=snapshot ;;
        *) what=filesystem ;;
        esac
        printf "cannot destroy '%s': %s has dependent clones\nuse '-R' to destroy the following datasets:\n%s" \
            "$1" "$what" "$dependents" >&2
        exit 1
    fi
    printf '%s' "$kept" > "$state/datasets"
}

# snapshot NAME: adds NAME and the snapshots of that name of every dataset below.
snapshot() {
    dataset=${1%%@*}
    short=${1#*@}
    if ! exists "$dataset"; then
        printf "cannot open '%s': dataset does not exist\n" "$dataset" >&2
        exit 1
    fi
    added=
    while IFS="$tab" read -r name cdisp csecs used mp mounted origin; do
        case "$name" in
        *@*) continue ;;
        "$dataset" | "$dataset"/*) ;;
        *) continue ;;
        esac
        if exists "$name@$short"; then
            printf "cannot create snapshot '%s': dataset already exists\nno snapshots were created\n" \
                "$name@$short" >&2
            exit 1
        fi
        added="$added$name@$short$tab$cdisp$tab$csecs${tab}8K$tab-$tab-$tab-$nl"
    done < "$state/datasets"
    printf '%s' "$added" >> "$state/datasets"
}

# clone SNAPSHOT DST: adds DST with SNAPSHOT as its origin.
clone() {
    if ! exists "$1"; then
        printf "cannot open '%s': dataset does not exist\n" "$1" >&2
        exit 1
    fi
    if exists "$2"; then
        printf "cannot create '%s': dataset already exists\n" "$2" >&2
        exit 1
    fi
    while IFS="$tab" read -r name cdisp csecs used mp mounted origin; do
        [ "$name" = "${1%%@*}" ] || continue
        printf '%s\t%s\t%s\t8K\t%s\tno\t%s\n' "$2" "$cdisp" "$csecs" "$mp" "$1" >> "$state/datasets"
        return
    done < "$state/datasets"
}

# set_root_mountpoint NAME: NAME's mountpoint becomes /.
set_root_mountpoint() {
    if ! exists "$1"; then
        printf "cannot open '%s': dataset does not exist\n" "$1" >&2
        exit 1
    fi
    rows=
    while IFS="$tab" read -r name cdisp csecs used mp mounted origin; do
        [ "$name" = "$1" ] && mp=/
        rows="$rows$name$tab$cdisp$tab$csecs$tab$used$tab$mp$tab$mounted$tab${origin:--}$nl"
    done < "$state/datasets"
    printf '%s' "$rows" > "$state/datasets"
}

case "$line" in
"zfs list -H -o name,mountpoint,mounted")
    while IFS="$tab" read -r name cdisp csecs used mp mounted origin; do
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
"zfs list -H -t filesystem -o name,canmount,mountpoint -r "*)
    below "${line##* }" fs mounting
    ;;
"zfs list -H -t filesystem,volume -o name,origin -r "*)
    below "${line##* }" fs origin
    ;;
"zfs snapshot -r "*)
    snapshot "$3"
    ;;
"zfs clone -o canmount=noauto "*)
    clone "$4" "$5"
    ;;
"zfs set mountpoint=/ "*)
    set_root_mountpoint "$3"
    ;;
"zfs destroy -r "*)
    destroy "$3"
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
