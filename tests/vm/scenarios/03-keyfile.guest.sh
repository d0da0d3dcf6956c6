# Guest side of the keyfile scenario.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
D1=$(disk_by_serial KD1); D2=$(disk_by_serial KD2)
for dev in "$D1" "$D2"; do sgdisk -n1:0:0 -t1:8309 "$dev" >/dev/null; done
udevadm settle
P1=${D1}1; P2=${D2}1
C=/etc/vorlune/keyfile.luks
mkdir -p /etc/vorlune
nl='
'
# payload PASSPHRASE [FILE]: the container's payload as hex, read through a
# mapping; with FILE, also its 32 bytes into FILE.
payload() {
  printf '%s' "$1" | cryptsetup open --key-file - "$C" lab-kf || return 1
  dd if=/dev/mapper/lab-kf of=/tmp/payload.bin bs=32 count=1 2>/dev/null
  cryptsetup close lab-kf
  [ -n "${2:-}" ] && cp /tmp/payload.bin "$2"
  od -An -tx1 /tmp/payload.bin | tr -d ' \n'
  rm -f /tmp/payload.bin
}
# opens KEYFILE DEV: the disk opens with the 32-byte key file.
opens() { cryptsetup open --test-passphrase --key-file "$1" --keyfile-size 32 "$2" 2>/dev/null; }
slots() { cryptsetup luksDump "$1" | sed -n 's/^Key Slot \([0-7]\): ENABLED/\1/p' | tr '\n' ' ' | sed 's/ $//'; }
no_leftovers() {
  check_eq "no staged key file left" "" "$(ls /run/vorlune-newkey-* /dev/shm/vorlune-newkey-* /tmp/vorlune-newkey-* 2>/dev/null)"
  check_eq "no mapping left" "" "$(ls /dev/mapper | grep -v '^control$')"
}

vl_in "daily$nl" keyfile create "$C"
check_eq "create exits 0" 0 "$rc"
check_eq "create output" "created $C (3145728 bytes), Luks1 aes-xts-plain64/512 kdf=sha512 iter=5000ms slot=0" "$out"
check_eq "container size" 3145728 "$(wc -c <"$C")"
dump=$(cryptsetup luksDump "$C" | tr -s ' \t' '  ')
check_contains "luksDump: LUKS1" "Version: 1" "$dump"
check_contains "luksDump: cipher" "Cipher name: aes" "$dump"
check_contains "luksDump: mode" "Cipher mode: xts-plain64" "$dump"
check_eq "luksDump: hash" sha512 "$(printf '%s\n' "$dump" | sed -n 's/^Hash[^:]*: *//p')"
check_eq "slots after create" "0" "$(slots "$C")"
p0=$(payload daily /tmp/p0)
check_eq "payload is 32 bytes" 64 "${#p0}"
check "payload is seeded (not zeros)" test "$p0" != 0000000000000000000000000000000000000000000000000000000000000000

vl_in "daily${nl}recover${nl}recover$nl" keyfile add-recovery "$C"
check_eq "add-recovery output" "added recovery key in slot 1 of $C" "$out"
check "recovery opens slot 1" sh -c "printf recover | cryptsetup open --test-passphrase --key-slot 1 --key-file - $C"
vl_in "recover${nl}automate${nl}automate$nl" keyfile enroll-automation "$C"
check_eq "enroll-automation output" "added recovery key in slot 2 of $C" "$out"
check "automation opens slot 2" sh -c "printf automate | cryptsetup open --test-passphrase --key-slot 2 --key-file - $C"
vl_in "daily${nl}daily2${nl}daily2$nl" keyfile passwd "$C"
check_eq "passwd output" "changed passphrase in slot 0 of $C" "$out"
check "new daily opens slot 0" sh -c "printf daily2 | cryptsetup open --test-passphrase --key-slot 0 --key-file - $C"
check "old daily no longer opens" sh -c "! printf daily | cryptsetup open --test-passphrase --key-slot 0 --key-file - $C"
check_eq "passwd keeps the payload" "$p0" "$(payload daily2)"

vl_in "daily2${nl}boot3${nl}boot3$nl" keyfile rekey "$C" --retire-slot 0 --new-slot 3
check_contains "rekey dry run" "(dry-run)" "$out"
check_eq "dry run changes no slot" "0 1 2" "$(slots "$C")"
vl_in "nope${nl}boot3${nl}boot3$nl" keyfile rekey "$C" --retire-slot 0 --new-slot 3
check_eq "rekey dry run with a wrong current secret exits 1" 1 "$rc"
check_eq "rekey dry run with a wrong current secret, in words" "vorlune-install: the current secret does not open $C: cryptsetup operation failed: activate: no key slot of $C opens with this passphrase" "$err"
vl_in "daily2${nl}boot3${nl}boot3$nl" keyfile rekey "$C" --retire-slot 0 --new-slot 3 --confirm
check_eq "rekey output" "rekeyed $C: new secret in slot 3, retired slot 0 (payload unchanged)" "$out"
check_eq "slots after rekey" "1 2 3" "$(slots "$C")"
check_eq "rekey keeps the payload" "$p0" "$(payload boot3)"
no_leftovers

# Data disks: the first formatted by enroll --init, the second already LUKS.
vl_in "boot3$nl" keyfile enroll "$P1" --init
check_contains "enroll dry run" "(dry-run)" "$out"
check "dry run formats nothing" sh -c "! cryptsetup isLuks $P1"
vl_in "boot3$nl" keyfile enroll "$P1" --init --confirm
check_eq "enroll --init output" "enrolled keyfile $C into $P1 [fresh luksFormat]" "$out"
printf 'diskpw' >/tmp/diskpw
check "second disk pre-formatted" cryptsetup luksFormat --batch-mode --type luks1 --pbkdf-force-iterations 1000 --key-file /tmp/diskpw "$P2"
vl_in "boot3$nl" keyfile enroll "$P2" --init
check_eq "enroll --init dry run on a LUKS disk, in words" "vorlune-install: $P2 already holds a LUKS header; refusing to format it (without --init the key is added to it)" "$err"
vl_in "boot3${nl}diskpw$nl" keyfile enroll "$P2" --slot 40
check_eq "enroll dry run with --slot 40, in words" "vorlune-install: $P2 has no key slot 40 (its slots are 0-7)" "$err"
vl_in "boot3${nl}diskpw$nl" keyfile enroll "$P2" --confirm
check_eq "enroll output" "enrolled keyfile $C into $P2" "$out"
check_eq "the payload file holds 32 bytes" 32 "$(wc -c </tmp/p0)"
check "disk 1 opens with the payload" opens /tmp/p0 "$P1"
check "disk 2 opens with the payload" opens /tmp/p0 "$P2"
check "disk 1 maps with the payload" sh -c "cryptsetup open --key-file /tmp/p0 --keyfile-size 32 $P1 lab-d1 && cryptsetup close lab-d1"
no_leftovers

vl_in "nope$nl" keyfile rotate "$C" --disk "$P1" --disk "$P2"
check_eq "rotate dry run with a wrong passphrase, in words" "vorlune-install: open keyfile $C: cryptsetup operation failed: activate: no key slot of $C opens with this passphrase" "$err"
vl_in "boot3$nl" keyfile rotate "$C" --disk "$P1" --disk "$P1"
check_eq "rotate dry run naming a disk twice, in words" "vorlune-install: $P1 is named twice" "$err"
vl_in "boot3$nl" keyfile rotate "$C" --disk "$P1" --disk "$P2" --confirm
check_eq "rotate output" "rotated $C (2 disks re-enrolled)" "$out"
p1=$(payload boot3 /tmp/p1)
check "rotate changed the payload" test "$p1" != "$p0"
check "new payload opens disk 1" opens /tmp/p1 "$P1"
check "new payload opens disk 2" opens /tmp/p1 "$P2"
check "old payload no longer opens disk 1" sh -c "! cryptsetup open --test-passphrase --key-file /tmp/p0 --keyfile-size 32 $P1"
check "old payload no longer opens disk 2" sh -c "! cryptsetup open --test-passphrase --key-file /tmp/p0 --keyfile-size 32 $P2"
no_leftovers

# A wrong container passphrase says so, before any disk is touched.
vl_in "nope$nl" keyfile rotate "$C" --disk "$P1" --confirm
check_eq "wrong passphrase exits 1" 1 "$rc"
check_eq "wrong passphrase, in words" "vorlune-install: open keyfile $C: cryptsetup operation failed: activate: no key slot of $C opens with this passphrase" "$err"

# cryptsetup as the tool finds it: the real one, with the trouble that
# WRAP_CASE names put in front.
real=$(command -v cryptsetup)
mkdir -p /tmp/wrap
cat >/tmp/wrap/cryptsetup <<WRAP
#!/bin/sh
case "\$WRAP_CASE:\$1:\$5:\$9" in
  "remove-fails:luksRemoveKey:$P2:"*) echo "simulated failure" >&2; exit 5 ;;
  term-on-remove:luksRemoveKey:*) kill -TERM \$PPID ;;
  "term-on-add:luksAddKey:"*":$P2") kill -TERM \$PPID ;;
esac
exec $real "\$@"
WRAP
chmod +x /tmp/wrap/cryptsetup
wrapped() {
  WRAP_CASE=$1; export WRAP_CASE; shift
  saved_path=$PATH; PATH=/tmp/wrap:$PATH; export PATH
  vl_in "$@"
  PATH=$saved_path; export PATH; unset WRAP_CASE
}
fails_with() { ! cryptsetup open --test-passphrase --key-file "$1" --keyfile-size 32 "$2" 2>/dev/null; }

# A removal that fails names the disk that still takes the old key and the
# command that retires it there; that command works as shown.
wrapped remove-fails "boot3$nl" keyfile rotate "$C" --disk "$P1" --disk "$P2" --confirm
check_eq "failed removal exits 1" 1 "$rc"
check_contains "failed removal names the disk and the command" "$P2 still accepts the old key; retire it with \`cryptsetup luksKillSlot --batch-mode $P2 " "$err"
p2=$(payload boot3 /tmp/p2)
check "the payload is new" test "$p2" != "$p1"
check "new payload opens disk 1" opens /tmp/p2 "$P1"
check "new payload opens disk 2" opens /tmp/p2 "$P2"
check "old payload no longer opens disk 1" fails_with /tmp/p1 "$P1"
check "old payload still opens disk 2, as said" opens /tmp/p1 "$P2"
retire=$(printf '%s\n' "$err" | sed -n 's/.*retire it with `\([^`]*\)`.*/\1/p')
check "the named command runs" sh -c "$retire"
check "after it the old payload no longer opens disk 2" fails_with /tmp/p1 "$P2"
check "and the new one still does" opens /tmp/p2 "$P2"
no_leftovers

# SIGTERM while the old key is removed: every removal still runs, the outcome
# is shown, then the process ends by the signal.
wrapped term-on-remove "boot3$nl" keyfile rotate "$C" --disk "$P1" --disk "$P2" --confirm
check_eq "SIGTERM during removal ends by the signal" 143 "$rc"
check_eq "the outcome is shown first" "rotated $C (2 disks re-enrolled)" "$out"
check_eq "nothing on standard error" "" "$err"
p3=$(payload boot3 /tmp/p3)
check "the payload is new" test "$p3" != "$p2"
check "old payload no longer opens disk 1" fails_with /tmp/p2 "$P1"
check "old payload no longer opens disk 2" fails_with /tmp/p2 "$P2"
check "new payload opens disk 1" opens /tmp/p3 "$P1"
check "new payload opens disk 2" opens /tmp/p3 "$P2"
no_leftovers

# SIGTERM while the new key goes onto the second disk: it comes off the
# disks again, the error says so, then the process ends by the signal.
s1=$(slots "$P1"); s2=$(slots "$P2")
wrapped term-on-add "boot3$nl" keyfile rotate "$C" --disk "$P1" --disk "$P2" --confirm
check_eq "SIGTERM during the add phase ends by the signal" 143 "$rc"
check_contains "the error says what happened" "SIGTERM" "$err"
check_contains "and what it left" "; the new key was taken off $P1" "$err"
check_contains "which is nothing" "again, so no disk changed" "$err"
check_eq "the payload is unchanged" "$p3" "$(payload boot3)"
check_eq "disk 1 key slots unchanged" "$s1" "$(slots "$P1")"
check_eq "disk 2 key slots unchanged" "$s2" "$(slots "$P2")"
check "the payload opens disk 1" opens /tmp/p3 "$P1"
check "the payload opens disk 2" opens /tmp/p3 "$P2"
no_leftovers
cp /tmp/p3 /tmp/p1; p1=$p3

# A rotation that fails at the second disk: no free key slot there.
printf 'filler' >/tmp/filler
for s in 0 1 2 3 4 5 6 7; do
  cryptsetup luksAddKey --batch-mode --pbkdf-force-iterations 1000 --key-file /tmp/diskpw --key-slot "$s" "$P2" /tmp/filler 2>/dev/null
done
check_eq "disk 2 has no free slot" "0 1 2 3 4 5 6 7" "$(slots "$P2")"
vl_in "boot3$nl" keyfile rotate "$C" --disk "$P1" --disk "$P2" --confirm
check_eq "failing rotate exits 1" 1 "$rc"
check_contains "failing rotate names the second disk" "$P2" "$err"
check_eq "failed rotation keeps the payload" "$p1" "$(payload boot3)"
check "disk 1 still opens with the payload" opens /tmp/p1 "$P1"
check "disk 2 still opens with the payload" opens /tmp/p1 "$P2"
no_leftovers
lab_done
