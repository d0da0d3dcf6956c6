# Guest side of the ZFS scenario, second boot, running from the pool's
# bootfs after the stage imported the pool by its /dev/mapper/sn-* names:
# be list, clone, promote, boot-next, destroy and gc, each checked against
# zfs list and zpool get of the real pool; disk scan-luks over the crypt
# partitions; the protections of gc, destroy and boot-next that fail closed:
# boot-next of what is no boot environment, a clone onto an existing name,
# canmount=off kept by a clone, the environment a promoted clone came from
# destroyed, an unreadable marker or an unmounted ESP stopping destroy and
# gc, and an ESP that cannot go back read-only reported as such.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
echo "--- $(cut -d' ' -f1 /proc/uptime) s: the stage's log"
cat /results/stage.log 2>/dev/null
echo "---"
tab=$(printf '\t')

# --- the running root and the pool ---
root=$(awk '$5 == "/" { for (i = 7; i <= NF; i++) if ($i == "-") { print $(i + 1), $(i + 2); break } }' /proc/self/mountinfo | tail -1)
check_eq "the root file system is the ZFS dataset rpool/ROOT/default" "zfs rpool/ROOT/default" "$root"
[ "$root" = "zfs rpool/ROOT/default" ] || lab_done
check_eq "zfs sees it mounted at /" "rpool/ROOT/default$tab/${tab}yes" "$(zfs list -H -o name,mountpoint,mounted rpool/ROOT/default)"
mkdir -p /esp
esp=
for d in /dev/md*; do
  [ -b "$d" ] && [ "$(blkid -o value -s LABEL "$d")" = VORLUNE-ESP ] && esp=$d && break
done
check "the RAID1 ESP mounts read-only at /esp" mount -t vfat -o ro "$esp" /esp
check_contains "/esp is the md array" "raid1" "$(grep "^${esp#/dev/} " /proc/mdstat)"
serials=$(cut -d' ' -f1 /esp/vorlune/lab-crypttab)
vdevs=$(zpool status -P rpool | awk '$1 ~ /^\/dev\// {print $1}' | LC_ALL=C sort | tr '\n' ' ')
check_eq "the pool was imported by the /dev/mapper/sn-* names" \
  "$(for s in $serials; do echo "/dev/mapper/sn-$s"; done | LC_ALL=C sort | tr '\n' ' ')" "$vdevs"
check_contains "the pool is healthy" "state: ONLINE" "$(zpool status rpool)"

# rows: "DATASET FLAGS" of each row of the text listing (flags from column 96).
rows() {
  printf '%s\n' "$out" | tail -n +5 | while IFS= read -r l; do
    printf '%s %s\n' "$(printf '%s' "$l" | cut -c1-60 | sed 's/ *$//')" "$(printf '%s' "$l" | cut -c96-)"
  done
}
# json_rows: "DATASET IS_BOOTFS IS_RUNNING" of each entry of the JSON listing.
json_rows() {
  printf '%s\n' "$out" | awk '
    /"dataset":/ { d = $2; gsub(/[",]/, "", d) }
    /"is_bootfs":/ { b = $2; gsub(/,/, "", b) }
    /"is_running":/ { print d, b, $2 }'
}
# names: every dataset and snapshot below rpool/ROOT, by the real zfs.
names() { zfs list -H -t filesystem,snapshot -o name -r rpool/ROOT | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'; }
exists() { zfs list -H -o name "$1" >/dev/null 2>&1; }
bootfs() { zpool get -H -o value bootfs rpool; }

# --- be list ---
vl be list
check_eq "be list exits 0" 0 "$rc"
check_eq "be list: the header" "pool:    rpool
bootfs:  rpool/ROOT/default
running: rpool/ROOT/default
$(printf '%-60s %-24s %-8s %s' dataset creation used flags)" "$(printf '%s\n' "$out" | head -4)"
check_eq "be list: the environments, default running and bootfs" "rpool/ROOT/default BR
rpool/ROOT/old " "$(rows)"
row=$(printf '%s\n' "$out" | grep '^rpool/ROOT/default ')
check_eq "be list: creation and used as zfs shows them" \
  "$(zfs list -H -o creation,used rpool/ROOT/default | tr '\t' ' ')" \
  "$(printf '%s' "$row" | cut -c62-85 | sed 's/ *$//') $(printf '%s' "$row" | cut -c87-94 | sed 's/ *$//')"
vl --json be list
check_contains "be list --json: bootfs" '"bootfs": "rpool/ROOT/default",' "$out"
check_contains "be list --json: running" '"running": "rpool/ROOT/default",' "$out"
check_eq "be list --json: the flags" "rpool/ROOT/default true true
rpool/ROOT/old false false" "$(json_rows)"

# --- be clone ---
vl be clone rpool/ROOT/default rpool/ROOT/free
check_contains "clone dry run says so" "(dry-run)" "$out"
check "clone dry run creates nothing" sh -c '! zfs list rpool/ROOT/free'
vl be clone rpool/ROOT/default rpool/ROOT/free --confirm
check_eq "clone exits 0" 0 "$rc"
snap_free=${out##* via snapshot }
check_eq "clone output" "cloned rpool/ROOT/default -> rpool/ROOT/free via snapshot $snap_free" "$out"
check_contains "the snapshot is of default" "rpool/ROOT/default@pre-clone-" "$snap_free"
check_eq "zfs: the clone, its origin, canmount and mountpoint" \
  "rpool/ROOT/free$tab$snap_free${tab}noauto$tab/" \
  "$(zfs list -H -o name,origin,canmount,mountpoint rpool/ROOT/free)"
check_eq "zfs: the child dataset cloned below it" \
  "rpool/ROOT/free/var${tab}rpool/ROOT/default/var@${snap_free#*@}${tab}noauto" \
  "$(zfs list -H -o name,origin,canmount rpool/ROOT/free/var)"
check_eq "zfs: the running root is still the one at /" "rpool/ROOT/default$tab/${tab}yes" \
  "$(zfs list -H -o name,mountpoint,mounted rpool/ROOT/default)"
check_eq "zfs: the clone is not mounted" "no" "$(zfs list -H -o mounted rpool/ROOT/free)"
sleep 1 # snapshots are named by the second
vl be clone rpool/ROOT/default rpool/ROOT/alt --confirm
check_eq "second clone exits 0" 0 "$rc"
snap_alt=${out##* via snapshot }
sleep 1
vl be clone rpool/ROOT/default rpool/ROOT/next --confirm
check_eq "third clone exits 0" 0 "$rc"
snap_next=${out##* via snapshot }

# --- be promote ---
vl be promote rpool/ROOT/alt
check_eq "promote dry run" "promoted rpool/ROOT/alt as bootfs on rpool (was rpool/ROOT/default) (dry-run)" \
  "$(printf '%s\n' "$out" | grep '^promoted')"
check_eq "zpool: dry run leaves bootfs" rpool/ROOT/default "$(bootfs)"
vl be promote rpool/ROOT/alt --confirm
check_eq "promote output" "promoted rpool/ROOT/alt as bootfs on rpool (was rpool/ROOT/default)" "$out"
check_eq "zpool: bootfs is alt" rpool/ROOT/alt "$(bootfs)"
# The promote made alt the owner of the snapshots it came from: default's
# snapshots up to alt's moved to alt, and default became a clone of alt.
free_short=${snap_free#*@}
alt_short=${snap_alt#*@}
check_eq "zfs: alt is no longer a clone" "-" "$(zfs list -H -o origin rpool/ROOT/alt)"
check_eq "zfs: its /var neither" "-" "$(zfs list -H -o origin rpool/ROOT/alt/var)"
check_eq "zfs: default is now a clone of alt's snapshot" "rpool/ROOT/alt@$alt_short" \
  "$(zfs list -H -o origin rpool/ROOT/default)"
check_eq "zfs: free follows its snapshot to alt" "rpool/ROOT/alt@$free_short" \
  "$(zfs list -H -o origin rpool/ROOT/free)"
check_eq "zfs: next still comes from default" "$snap_next" "$(zfs list -H -o origin rpool/ROOT/next)"
check_eq "zfs: the running root is still the one at /" "rpool/ROOT/default$tab/${tab}yes" \
  "$(zfs list -H -o name,mountpoint,mounted rpool/ROOT/default)"
vl be list
check_eq "be list after promote: B on alt, R on default" "rpool/ROOT/alt B
rpool/ROOT/alt@$free_short 
rpool/ROOT/alt@$alt_short 
rpool/ROOT/default R
$snap_next 
rpool/ROOT/free 
rpool/ROOT/next 
rpool/ROOT/old " "$(rows | LC_ALL=C sort)"
check_contains "be list: bootfs line" "bootfs:  rpool/ROOT/alt" "$out"
vl --json be list
check_eq "be list --json after promote: the flags of the environments" "rpool/ROOT/alt true false
rpool/ROOT/default false true
rpool/ROOT/free false false
rpool/ROOT/next false false
rpool/ROOT/old false false" "$(json_rows | grep -v @ | LC_ALL=C sort)"

# --- be boot-next ---
vl be boot-next rpool/ROOT/next
check "boot-next dry run writes no marker" test ! -e /esp/vorlune/once.next
vl be boot-next rpool/ROOT/next --confirm
check_eq "boot-next output" "wrote boot-once marker at /esp/vorlune/once.next -> rpool/ROOT/next" "$out"
check_eq "the marker names next" "be=rpool/ROOT/next" "$(head -1 /esp/vorlune/once.next)"
check_contains "the marker says who wrote it" "written_by=vorlune-install/" "$(sed -n 3p /esp/vorlune/once.next)"
check_eq "/esp is read-only again" ro "$(awk '$2 == "/esp" {split($4, o, ","); print o[1]}' /proc/mounts)"
check_eq "zpool: boot-next leaves bootfs" rpool/ROOT/alt "$(bootfs)"

# --- be destroy ---
vl be destroy rpool/ROOT/default --yes
check_eq "destroy of the running BE exits 1" 1 "$rc"
check_eq "destroy of the running BE: message" "vorlune-install: refusing to destroy running BE (rpool/ROOT/default)" "$err"
vl be destroy rpool/ROOT/alt --yes
check_eq "destroy of the bootfs exits 1" 1 "$rc"
check_eq "destroy of the bootfs: message" "vorlune-install: refusing to destroy bootfs (rpool/ROOT/alt)" "$err"
vl be destroy rpool/ROOT/next --yes
check_eq "destroy of the once.next target exits 1" 1 "$rc"
check_eq "destroy of the once.next target: message" \
  "vorlune-install: refusing to destroy rpool/ROOT/next: it's the target of /esp/vorlune/once.next" "$err"
check "zfs: default, alt and next remain" sh -c 'zfs list rpool/ROOT/default rpool/ROOT/alt rpool/ROOT/next'
vl be destroy rpool/ROOT/free
check_eq "destroy dry run" "destroyed rpool/ROOT/free (dry-run)" "$(printf '%s\n' "$out" | grep '^destroyed')"
check "zfs: the dry run destroyed nothing" exists rpool/ROOT/free
vl be destroy rpool/ROOT/free --yes
check_eq "destroy output" "destroyed rpool/ROOT/free" "$out"
check "zfs: free is gone" sh -c '! zfs list rpool/ROOT/free'
check "zfs: its child is gone" sh -c '! zfs list rpool/ROOT/free/var'
check "zfs: its origin snapshot stays" exists "rpool/ROOT/alt@$free_short"

# --- be gc ---
# Newest first: next and default's last snapshot, alt and its snapshot of
# alt's clone, the snapshot free came from (orphaned now), default (running,
# and a clone of alt's snapshot), old. Keeping 4 leaves that snapshot and old
# to destroy; every protected environment stays.
before=$(names)
vl be gc --keep 4
check_eq "gc dry run: the selection" "destroyed (2):
  rpool/ROOT/alt@$free_short
  rpool/ROOT/old
(dry-run; no destroys actually performed)

Pass --confirm to actually destroy." "$(printf '%s\n' "$out" | sed -n '/^destroyed/,$p')"
check_eq "zfs: the dry run destroyed nothing" "$before" "$(names)"
vl be gc --keep 4 --confirm
check_eq "gc exits 0" 0 "$rc"
check_eq "gc: destroyed" "destroyed (2):
  rpool/ROOT/alt@$free_short
  rpool/ROOT/old" "$(printf '%s\n' "$out" | sed -n '/^destroyed/,$p')"
check_eq "gc: kept, whatever the order of equal times" "$(printf '%s\n' rpool/ROOT/alt rpool/ROOT/default \
  rpool/ROOT/next "rpool/ROOT/alt@$alt_short" "$snap_next" | LC_ALL=C sort)" \
  "$(printf '%s\n' "$out" | sed -n '/^kept/,/^destroyed/p' | sed -n 's/^  //p' | LC_ALL=C sort)"
check_eq "zfs after gc: exactly the kept ones and their children remain" "$(printf '%s\n' rpool/ROOT \
  rpool/ROOT/alt rpool/ROOT/alt/var rpool/ROOT/default rpool/ROOT/default/var "rpool/ROOT/alt@$alt_short" \
  "$snap_next" "rpool/ROOT/alt/var@$alt_short" "rpool/ROOT/default/var@${snap_next#*@}" rpool/ROOT/next \
  rpool/ROOT/next/var | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//')" "$(names)"
check_eq "zpool: bootfs still alt" rpool/ROOT/alt "$(bootfs)"

# --- disk scan-luks ---
vl disk scan-luks
check_eq "scan-luks exits 0" 0 "$rc"
check_eq "scan-luks: one LUKS1 header per pool disk" 4 "$(printf '%s\n' "$out" | grep -c ' Luks1 ')"
while read -r serial part; do
  disk=$(disk_by_serial "$serial")
  case "$disk" in *nvme*) dev=${disk}p$part ;; *) dev=$disk$part ;; esac
  check_contains "scan-luks: $dev ($serial) with slot 0" "$dev Luks1 uuid=$(cryptsetup luksUUID "$dev") slots=[0]" "$out"
done </esp/vorlune/lab-crypttab

echo "--- $(cut -d' ' -f1 /proc/uptime) s: the be checks are done"
# --- what the real tools print for the command lines be runs ---
# show COMMAND...: the output, tabs as <TAB>, and the exit status.
show() {
  echo "real\$ $*"
  "$@" >/tmp/show.out 2>/tmp/show.err
  echo "  exit $?"
  sed 's/\t/<TAB>/g; s/^/  stdout| /' /tmp/show.out
  sed 's/\t/<TAB>/g; s/^/  stderr| /' /tmp/show.err
}
show zfs list -H -o name,mountpoint,mounted
show zfs list -H -t filesystem,snapshot -o name,creation,used,mountpoint -r rpool/ROOT
show zfs list -H -p -t filesystem,snapshot -o name,creation -r rpool/ROOT
show zfs list -H -o name -r rpool/ROOT/next
show zfs list -H -o name -r rpool/ROOT/nosuch
show zpool get -H -o value bootfs rpool
show zpool get -H -o value bootfs nosuchpool
show zfs destroy -r "$snap_next"
show zfs snapshot -r "$snap_next"
show zfs destroy -r rpool/ROOT/nosuch
# --- protections that fail closed ---
# gc keeps the origin snapshots of clones, which the real zfs refuses to
# destroy: every entry left is protected, so even --keep 1 destroys nothing.
before=$(names)
vl be gc --keep 1
check_eq "gc --keep 1 selects no origin of a clone" "destroyed (0):
(dry-run; no destroys actually performed)

Pass --confirm to actually destroy." "$(printf '%s\n' "$out" | sed -n '/^destroyed/,$p')"
vl be gc --keep 1 --confirm
check_eq "gc --keep 1 --confirm exits 0" 0 "$rc"
check_eq "zfs: gc --keep 1 destroyed nothing" "$before" "$(names)"

# Each refusal must exit 1 before any zfs destroy runs: the real zfs destroy
# -r of a parent takes every environment below it before it fails on the
# busy root. Ordered from the least to the most damage should one not hold.
# refused DESCRIPTION ARGS...: be ARGS exits 1 and the pool keeps every dataset.
refused() {
  desc=$1; shift
  before=$(names)
  vl be "$@"
  check_eq "$desc: exits 1" 1 "$rc"
  check_lacks "$desc: refused before any zfs destroy ran" "zfs destroy" "$err"
  check_eq "$desc: zfs destroyed nothing" "$before" "$(names)"
}
refused "destroy of rpool's bootfs with --pool naming another pool" destroy rpool/ROOT/alt --pool nosuchpool --yes
refused "destroy of a dataset inside the running environment" destroy rpool/ROOT/default/var --yes
refused "destroy of a dataset inside an environment" destroy rpool/ROOT/next/var --yes
marker=$(cat /esp/vorlune/once.next)
vl be boot-next "" --confirm
check_eq "boot-next of an empty name exits 1" 1 "$rc"
vl be boot-next "rpool/ROOT/alt
be=rpool/ROOT/old" --confirm
check_eq "boot-next of a name with a newline exits 1" 1 "$rc"
check_eq "the refused boot-next runs left the marker" "$marker" "$(cat /esp/vorlune/once.next)"
refused "destroy of rpool/ROOT" destroy rpool/ROOT --yes
refused "destroy of the pool's root dataset" destroy rpool --yes

# esp_mode: rw or ro, as the kernel has /esp mounted.
esp_mode() { awk '$2 == "/esp" {split($4, o, ","); print o[1]}' /proc/mounts; }

# --- boot-next names only an existing boot environment ---
marker=$(cat /esp/vorlune/once.next)
for be in rpool rpool/ROOT rpool/ROOT/nosuch rpool/ROOT/default/var; do
  vl be boot-next "$be"
  check_eq "boot-next $be, dry run: exits 1" 1 "$rc"
  vl be boot-next "$be" --confirm
  check_eq "boot-next $be: exits 1" 1 "$rc"
  check_contains "boot-next $be: says why" "vorlune-install: refusing to write the boot-once marker — " "$err"
done
vl be boot-next rpool/ROOT/nosuch --confirm
check_eq "boot-next of a missing environment: the reason" \
  "vorlune-install: refusing to write the boot-once marker — rpool/ROOT/nosuch does not exist" "$err"
check_eq "the refused boot-next runs left the marker alone" "$marker" "$(cat /esp/vorlune/once.next)"
check_eq "/esp is read-only after them" ro "$(esp_mode)"

# --- clone onto an existing name leaves no snapshot behind ---
before=$(names)
vl be clone rpool/ROOT/default rpool/ROOT/next --confirm
check_eq "clone onto an existing environment exits 1" 1 "$rc"
check_eq "clone onto an existing environment: message" \
  "vorlune-install: refusing to clone into rpool/ROOT/next — it exists already" "$err"
check_eq "zfs: no snapshot left behind" "$before" "$(names)"

# --- clone keeps canmount=off ---
check "an environment with a canmount=off container" sh -c 'zfs create -o mountpoint=/ -o canmount=noauto rpool/ROOT/cm &&
  zfs create -o canmount=off rpool/ROOT/cm/usr && zfs create -o canmount=noauto rpool/ROOT/cm/usr/local'
vl be clone rpool/ROOT/cm rpool/ROOT/cm2 --confirm
check_eq "clone of cm exits 0" 0 "$rc"
cm_snap=${out##* via snapshot }
check_eq "zfs: each clone's canmount" "rpool/ROOT/cm2${tab}noauto
rpool/ROOT/cm2/usr${tab}off
rpool/ROOT/cm2/usr/local${tab}noauto" "$(zfs list -H -o name,canmount -r rpool/ROOT/cm2)"
check_eq "zfs: nothing of the clone is mounted" "no no no" "$(zfs list -H -o mounted -r rpool/ROOT/cm2 | tr '\n' ' ' | sed 's/ $//')"

# --- after promote, the environment a clone came from can be destroyed ---
before=$(names)
vl be destroy rpool/ROOT/cm --yes
check_eq "destroy of a clone's origin exits 1" 1 "$rc"
check_eq "destroy of a clone's origin: says how" "vorlune-install: refusing to destroy rpool/ROOT/cm — \
rpool/ROOT/cm2 was cloned from $cm_snap; destroy rpool/ROOT/cm2 first, or make it the owner of that \
snapshot with: vorlune-install be promote rpool/ROOT/cm2 --confirm (which also makes it the bootfs)" "$err"
check_eq "zfs: the refused destroy destroyed nothing" "$before" "$(names)"
vl be promote rpool/ROOT/cm2 --confirm
check_eq "promote cm2 exits 0" 0 "$rc"
check_eq "zfs: cm2 and its children own their snapshots" "- - -" \
  "$(zfs list -H -o origin -r rpool/ROOT/cm2 | tr '\n' ' ' | sed 's/ $//')"
check_eq "zfs: cm is a clone of cm2 now" "rpool/ROOT/cm2@${cm_snap#*@}" "$(zfs list -H -o origin rpool/ROOT/cm)"
vl be destroy rpool/ROOT/cm --yes
check_eq "destroy of the old environment after the promote" "destroyed rpool/ROOT/cm" "$out"
check "zfs: cm and its children are gone" sh -c '! zfs list rpool/ROOT/cm'
check "zfs: cm2 keeps the snapshot its data came from" exists "rpool/ROOT/cm2@${cm_snap#*@}"
vl be promote rpool/ROOT/alt --confirm
check_eq "promote back to alt" "promoted rpool/ROOT/alt as bootfs on rpool (was rpool/ROOT/cm2)" "$out"
vl be destroy rpool/ROOT/cm2 --yes
check_eq "destroy of cm2" "destroyed rpool/ROOT/cm2" "$out"

# --- a marker that cannot be read, or an ESP that should be mounted and is
# not, stops destroy and gc ---
vl be clone rpool/ROOT/alt rpool/ROOT/spare --confirm
check_eq "clone of a spare environment" 0 "$rc"
before=$(names)
unreadable() {
  vl be destroy rpool/ROOT/spare --yes
  check_eq "$1: destroy exits 1" 1 "$rc"
  check_eq "$1: destroy says why" "vorlune-install: refusing to destroy rpool/ROOT/spare — could not check the one-shot marker: $2" "$err"
  vl be gc --keep 0 --confirm
  check_eq "$1: gc exits 1" 1 "$rc"
  check_eq "$1: gc says why" "vorlune-install: refusing to destroy anything in rpool — could not check the one-shot marker: $2" "$err"
  check_eq "$1: zfs destroyed nothing" "$before" "$(names)"
}
mount -o remount,rw /esp
cp /esp/vorlune/once.next /tmp/once.saved
rm /esp/vorlune/once.next
mkdir /esp/vorlune/once.next
unreadable "a directory at once.next" "read /esp/vorlune/once.next: not a regular file — refusing to read it"
rmdir /esp/vorlune/once.next
printf 'be=rpool/ROOT/spare\377\n' >/esp/vorlune/once.next
unreadable "a marker that is not UTF-8" "/esp/vorlune/once.next is not UTF-8: invalid utf-8 sequence of 1 bytes from index 19"
cp /tmp/once.saved /esp/vorlune/once.next
mount -o remount,ro /esp
umount /esp
cp /etc/fstab /tmp/fstab.saved 2>/dev/null || : >/tmp/fstab.saved
printf '%s /esp vfat defaults 0 2\n' "$esp" >>/etc/fstab
unreadable "/esp in /etc/fstab but not mounted" \
  "/esp is not mounted, though /etc/fstab mounts it there: /esp/vorlune/once.next cannot be checked (mount /esp and try again)"
cp /tmp/fstab.saved /etc/fstab
vl be destroy rpool/ROOT/spare
check_eq "no ESP at /esp by design: destroy goes ahead" "destroyed rpool/ROOT/spare (dry-run)" \
  "$(printf '%s\n' "$out" | grep '^destroyed')"
check "the ESP mounts read-only again" mount -t vfat -o ro "$esp" /esp
vl be destroy rpool/ROOT/spare --yes
check_eq "destroy of spare" "destroyed rpool/ROOT/spare" "$out"

# --- an ESP that cannot go back read-only: boot-next says the marker is armed ---
mount -o remount,rw /esp
exec 3>/esp/vorlune/busy # a writer keeps the read-only remount from happening (EBUSY)
vl be boot-next rpool/ROOT/alt --confirm
check_eq "boot-next with a busy ESP exits 1" 1 "$rc"
check_contains "it says the ESP stays writable and the marker is armed, and how to disarm it" \
  "/esp stays read-write, and /esp/vorlune/once.next names rpool/ROOT/alt: the next boot tries it (to disarm it: rm /esp/vorlune/once.next)" "$err"
check_eq "the marker does name alt" "be=rpool/ROOT/alt" "$(head -1 /esp/vorlune/once.next)"
check_eq "/esp is read-write, as it says" rw "$(esp_mode)"
exec 3>&-
rm /esp/vorlune/busy
cp /tmp/once.saved /esp/vorlune/once.next
check "/esp goes read-only once the writer is gone" mount -o remount,ro /esp
umount /esp
lab_done
