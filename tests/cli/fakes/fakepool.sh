#!/bin/sh
# A stand-in for zfs and zpool over a table of datasets, for tests and the
# demo. Called as "fakepool.sh zfs ARGS..." or "fakepool.sh zpool ARGS...".
# It answers only the exact command lines vorlune-install runs and fails any
# other with status 2. It uses shell builtins only, so PATH may hold fakes only.
# Like the real tools, snapshot, clone, promote, set and destroy change the
# table, and refuse what the real ones refuse: a snapshot or clone that
# exists already, a destroy of a missing dataset or of the origin of a clone,
# a promote of what is not a clone.
#
# $FAKE_POOL_STATE is a directory holding:
#   datasets  name TAB creation (display) TAB creation (seconds) TAB used TAB mountpoint TAB mounted
#             [TAB origin [TAB canmount [TAB type]]] (no empty fields: write "-"; origin
#             defaults to "-", canmount to "noauto" ("-" for a snapshot), type to
#             "snapshot" for a name with "@", "filesystem" otherwise)
#   pools     name TAB bootfs ("-" when unset)
#   fail      optional: whole command lines, one per line, that fail with "injected failure"
#   signal    optional: lines "SIGNAL TAB whole command line": that command first sends
#             SIGNAL (a name kill(1) takes, e.g. TERM) to the program that ran it, then
#             does its work as usual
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

if [ -f "$state/signal" ]; then
    while IFS="$tab" read -r s_sig s_line; do
        if [ "$s_line" = "$line" ]; then
            kill -"$s_sig" "$PPID"
        fi
    done < "$state/signal"
fi

# fields NAME ORIGIN CANMOUNT TYPE: sets origin, canmount and type with their defaults.
fields() {
    origin=${2:--}
    case "$1" in
    *@*)
        canmount=${3:--}
        type=${4:-snapshot}
        ;;
    *)
        canmount=${3:-noauto}
        type=${4:-filesystem}
        ;;
    esac
}

# row: sets $r to the current row (name cdisp csecs used mp mounted origin
# canmount type) as a table line.
row() {
    r="$name$tab$cdisp$tab$csecs$tab$used$tab$mp$tab$mounted$tab$origin$tab$canmount$tab$type$nl"
}

# each: reads the next row into name cdisp csecs used mp mounted origin canmount type.
each() {
    IFS="$tab" read -r name cdisp csecs used mp mounted origin canmount type || return 1
    fields "$name" "$origin" "$canmount" "$type"
}

# exists NAME: the table holds NAME, or NAME is a pool that zpool knows (its
# root dataset need not be in the table).
exists() {
    while IFS="$tab" read -r e_name e_rest; do
        [ "$e_name" = "$1" ] && return 0
    done < "$state/datasets"
    case "$1" in
    */* | *@*) return 1 ;;
    esac
    while IFS="$tab" read -r e_name e_rest; do
        [ "$e_name" = "$1" ] && return 0
    done < "$state/pools"
    return 1
}

# no_such NAME: fails like zfs for a dataset that does not exist.
no_such() {
    printf "cannot open '%s': dataset does not exist\n" "$1" >&2
    exit 1
}

# Prints the datasets at or below $1 (and their snapshots unless $2 is "fs";
# only direct children when $4 is "1"), as the fields named by $3; fails like
# zfs when $1 does not exist.
below() {
    exists "$1" || no_such "$1"
    while each; do
        case "$name" in
        *@*) [ "$2" = fs ] && continue ;;
        esac
        case "$name" in
        "$1" | "$1"@*) ;;
        "$1"/*/*) [ "$4" = 1 ] && continue ;;
        "$1"/*) ;;
        *) continue ;;
        esac
        case "$3" in
        display) printf '%s\t%s\t%s\t%s\n' "$name" "$cdisp" "$used" "$mp" ;;
        seconds) printf '%s\t%s\n' "$name" "$csecs" ;;
        name) printf '%s\n' "$name" ;;
        origin) printf '%s\t%s\n' "$name" "$origin" ;;
        mounting) printf '%s\t%s\t%s\n' "$name" "$canmount" "$mp" ;;
        canmount) printf '%s\t%s\n' "$name" "$canmount" ;;
        type) printf '%s\t%s\n' "$name" "$type" ;;
        esac
    done < "$state/datasets"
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
    while each; do
        if takes "$1" "$name"; then
            found=1
        else
            row
            kept="$kept$r"
            [ "$origin" != - ] && takes "$1" "$origin" && dependents="$dependents$name$nl"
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
    exists "$dataset" || no_such "$dataset"
    added=
    while each; do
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
        added="$added$name@$short$tab$cdisp$tab$csecs${tab}8K$tab-$tab-$tab-$tab-${tab}snapshot$nl"
    done < "$state/datasets"
    printf '%s' "$added" >> "$state/datasets"
}

# clone CANMOUNT SNAPSHOT DST: adds DST with SNAPSHOT as its origin.
clone() {
    exists "$2" || no_such "$2"
    if exists "$3"; then
        printf "cannot create '%s': dataset already exists\n" "$3" >&2
        exit 1
    fi
    case "$3" in
    */*) exists "${3%/*}" || {
        printf "cannot create '%s': parent does not exist\n" "$3" >&2
        exit 1
    } ;;
    esac
    while each; do
        [ "$name" = "${2%%@*}" ] || continue
        printf '%s\t%s\t%s\t8K\t%s\tno\t%s\t%s\tfilesystem\n' "$3" "$cdisp" "$csecs" "$mp" "$2" "$1" \
            >> "$state/datasets"
        return
    done < "$state/datasets"
}

# promote CLONE: CLONE takes over the snapshots of its origin's file system up
# to and including its origin (in table order); that file system becomes a
# clone of CLONE's snapshot, and clones of the moved snapshots follow them.
promote() {
    c=$1
    c_origin=
    while each; do
        [ "$name" = "$c" ] && c_origin=$origin
    done < "$state/datasets"
    [ -n "$c_origin" ] || no_such "$c"
    if [ "$c_origin" = - ]; then
        printf "cannot promote '%s': not a cloned filesystem\n" "$c" >&2
        exit 1
    fi
    o=${c_origin%%@*}
    moved=$nl
    o_origin=-
    past=
    while each; do
        [ "$name" = "$o" ] && o_origin=$origin
        case "$name" in
        "$o"@*)
            [ -z "$past" ] && moved="$moved${name#*@}$nl"
            [ "$name" = "$c_origin" ] && past=1
            ;;
        esac
    done < "$state/datasets"
    rows=
    while each; do
        case "$name" in
        "$o"@*) case "$moved" in *"$nl${name#*@}$nl"*) name="$c@${name#*@}" ;; esac ;;
        esac
        case "$origin" in
        "$o"@*) case "$moved" in *"$nl${origin#*@}$nl"*) origin="$c@${origin#*@}" ;; esac ;;
        esac
        [ "$name" = "$c" ] && origin=$o_origin
        [ "$name" = "$o" ] && origin="$c@${c_origin#*@}"
        row
        rows="$rows$r"
    done < "$state/datasets"
    printf '%s' "$rows" > "$state/datasets"
}

# set_root_mountpoint NAME: NAME's mountpoint becomes /.
set_root_mountpoint() {
    exists "$1" || no_such "$1"
    rows=
    while each; do
        [ "$name" = "$1" ] && mp=/
        row
        rows="$rows$r"
    done < "$state/datasets"
    printf '%s' "$rows" > "$state/datasets"
}

case "$line" in
"zfs list -H -o name,mountpoint,mounted")
    while each; do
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
"zfs list -H -o name,canmount -t filesystem -r "*)
    below "${line##* }" fs canmount
    ;;
"zfs list -H -o name,type -t filesystem,volume -d 1 "*)
    below "${line##* }" fs type 1
    ;;
"zfs list -H -t filesystem,volume -o name,origin -r "*)
    below "${line##* }" fs origin
    ;;
"zfs snapshot -r "*)
    snapshot "$3"
    ;;
"zfs clone -o canmount=noauto "* | "zfs clone -o canmount=off "*)
    clone "${3#canmount=}" "$4" "$5"
    ;;
"zfs promote "*)
    promote "$2"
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
