#!/bin/bash
# The install-os orchestrator against fake programs: the dry run's plan, the
# refusals, the confirmed run's exact sequence of commands, a failure half
# way and what it reports. Every run has a PATH of fakes and a few plain
# tools (text and file utilities) only; the disks are names the fakes know,
# the new root is a temporary directory.
# With the built program as the second argument, `topology plan` is answered
# by it rather than by the fake, so the plan is read as the program prints it.
# Usage: orchestrator_test.sh ORCHESTRATOR [VORLUNE_INSTALL]
set -euo pipefail
orch=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
real_vl=${2:-}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
failures=0

# ---- fixtures ----------------------------------------------------------------------------------

mkdir -p "$T/bin" "$T/host/etc/apt" "$T/stage" "$T/tmp"
for tool in awk sed tr head sort paste cat mkdir mv rm mktemp dirname ls install; do
  ln -s "$(command -v "$tool")" "$T/bin/$tool"
done
echo 'VERSION_CODENAME=bookworm' >"$T/host/etc/os-release"
cat >"$T/host/etc/apt/sources.list" <<'EOF'
# the machine's own sources
deb http://security.example.org/debian-security bookworm-security main
deb [arch=amd64] http://deb.example.org/debian bookworm main contrib
EOF
echo kernel >"$T/stage/vmlinuz"
echo initramfs >"$T/stage/initramfs.img"
echo 'correct horse' >"$T/pass"
# The disks the fakes know: path, serial, size in bytes.
cat >"$T/disks" <<'EOF'
/dev/vltest-a DV-1 8589934592
/dev/vltest-b DV-2 8589934592
/dev/vltest-c DV-3 1073741824
EOF

# One fake for every program: it records its name and arguments (and the
# passphrase it is given) in $FAKE_DIR/calls, answers what the orchestrator
# reads, and fails when its command line starts with $FAKE_FAIL.
cat >"$T/bin/fake" <<'EOF'
#!/bin/bash
prog=${0##*/}
line="$prog $*"
echo "$line" >>"$FAKE_DIR/calls"
if [[ -n ${FAKE_FAIL:-} && $line == "$FAKE_FAIL"* ]]; then
  echo "$prog: fake failure" >&2
  exit 3
fi
# An operator's kill while this program runs.
if [[ -n ${FAKE_TERM:-} && $line == "$FAKE_TERM"* ]]; then
  kill -TERM "$PPID"
fi
disk() { awk -v p="$1" '$1 == p || $2 == p' "$FAKE_DIR/disks"; }
json_disk() {
  printf '  {\n    "name": "%s",\n    "path": "%s",\n    "size_bytes": %s,\n    "serial": {\n      "value": "%s",\n      "source": "udev_short"\n    }\n  }' "${1#/dev/}" "$1" "$3" "$2"
}
case $prog in
  vorlune-install)
    case "$*" in
      "--json disk info "*)
        read -r p s z <<<"$(disk "$4")"
        [[ -n $p ]] || { echo "vorlune-install: io: No such file or directory (os error 2)" >&2; exit 1; }
        json_disk "$p" "$s" "$z"; echo ;;
      "--json disk discover")
        echo "["; sep=""
        while read -r p s z; do printf '%s' "$sep"; json_disk "$p" "$s" "$z"; sep=$',\n'; done <"$FAKE_DIR/disks"
        echo; echo "]" ;;
      "topology plan "*)
        [[ -z ${FAKE_REAL_VL:-} ]] || exec "$FAKE_REAL_VL" "$@"
        shift 2; ds=(); t=""
        while (($#)); do case $1 in --disk) ds+=("$2") ;; --topology) t=$2 ;; esac; shift 2; done
        v=""; [[ -z $t ]] || v="${t%% *} "
        for d in "${ds[@]}"; do v+="/dev/mapper/sn-$d "; done
        echo "zpool vdev: ${v% }"
        echo "ESP members: $(printf '%s, ' "${ds[@]}" | sed 's/, $//')"
        for d in "${ds[@]}"; do echo "  $d -> Data"; done
        [[ -n $t || ${#ds[@]} != 1 ]] ||
          echo "WARN: NO REDUNDANCY: data vdev 'stripe' (1 disk(s)) has no parity/mirror — disk loss = data loss" ;;
      "partition "*)
        shift; ds=()
        while (($#)); do case $1 in --esp-serial) shift ;; --wipe) ;; *) ds+=("$1") ;; esac; shift; done
        echo "2026-01-01T00:00:00.000000Z  INFO [dry-run] sgdisk --zap-all ${ds[0]}"
        echo "partitioned ${#ds[@]} disk(s)"
        echo "ESP array: /dev/md/vorlune-esp (members: $(printf '%s2, ' "${ds[@]}" | sed 's/, $//'))"
        echo "VFAT label: VORLUNE-ESP"
        echo "crypt partitions: $(printf '%s3, ' "${ds[@]}" | sed 's/, $//')" ;;
      "keyfile create "*)
        IFS= read -r pass; echo "  stdin: $pass" >>"$FAKE_DIR/calls"; echo luks >"$3" ;;
      "keyfile enroll "*)
        IFS= read -r pass; echo "  stdin: $pass" >>"$FAKE_DIR/calls" ;;
    esac ;;
  cryptsetup)
    if [[ $2 == --key-file && $3 == - ]]; then
      IFS= read -r -d '' pass || true; echo "  stdin: $pass." >>"$FAKE_DIR/calls"
    fi ;;
  lsblk) echo "${5#/dev/} disk"; cat "$FAKE_DIR/lsblk.${5#/dev/}" 2>/dev/null || true ;;
  wipefs) cat "$FAKE_DIR/wipefs.${4#/dev/}" 2>/dev/null || true ;;
  zpool) [[ $1 != list ]] || [[ -e $FAKE_DIR/pool ]] ;;
  wget) [[ ! -e $FAKE_DIR/offline ]] ;;
  blkid) echo "ABCD-1234" ;;
  id) echo 0 ;;
esac
EOF
chmod 755 "$T/bin/fake"
all_fakes=(vorlune-install udevadm cryptsetup lsblk wipefs blkid zpool zfs mdadm mount umount chroot
  debootstrap tar wget id)
for p in "${all_fakes[@]}"; do ln -s fake "$T/bin/$p"; done

# reset: a fresh state for the next case (calls, target, fault switches).
reset() {
  rm -rf "$T/calls" "$T/target" "$T/tmp" "$T/pool" "$T/offline" "$T"/lsblk.* "$T"/wipefs.*
  mkdir -p "$T/tmp"
  for p in "${all_fakes[@]}"; do [[ -e $T/bin/$p ]] || ln -s fake "$T/bin/$p"; done
}
# orch ARGS...: the orchestrator as `install-os debian` hands over to it; sets
# $out, $err and $rc. FAKE_FAIL comes from the caller's environment.
run_orch() {
  rc=0
  env -i PATH="$T/bin" FAKE_DIR="$T" FAKE_FAIL="${FAKE_FAIL:-}" FAKE_TERM="${FAKE_TERM:-}" \
    FAKE_REAL_VL="$real_vl" NO_COLOR=1 TMPDIR="$T/tmp" \
    VORLUNE_INSTALL_OS_HOST_ROOT="$T/host" /bin/bash "$orch" "$@" \
    >"$T/out" 2>"$T/err" </dev/null || rc=$?
  out=$(cat "$T/out")
  err=$(cat "$T/err")
}
base=(--distro debian --disk DV-1 --disk /dev/vltest-b --target "$T/target"
  --stage-kernel "$T/stage/vmlinuz" --stage-initramfs "$T/stage/initramfs.img"
  --passphrase-file "$T/pass")

fail() {
  echo "FAIL: $1"
  failures=$((failures + 1))
}
expect_eq() { # WHAT EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    fail "$1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | sed 's/^/    /' || true
  fi
}
calls() { cat "$T/calls" 2>/dev/null || true; }
# Only the read-only questions of the checks were asked.
expect_nothing_changed() {
  local changed
  changed=$(calls | grep -v -e '^vorlune-install --json disk ' -e '^vorlune-install topology plan ' \
    -e '^lsblk ' -e '^wipefs --noheadings' -e '^zpool list ' -e '^wget -q --spider ' \
    -e '^vorlune-install partition --esp-serial' || true)
  [[ -z $changed ]] || fail "$1: changing calls were made: $changed"
  [[ ! -e $T/target/etc ]] || fail "$1: the target was written"
}

# ---- the script itself -------------------------------------------------------------------------

if command -v shellcheck >/dev/null; then
  shellcheck "$orch" || fail "shellcheck reports findings"
else
  echo "note: shellcheck is not installed; the script is not linted"
fi
expect_eq "bash reads it" 0 "$(bash -n "$orch" && echo 0)"

# ---- the dry run -------------------------------------------------------------------------------

reset
run_orch "${base[@]}"
expect_eq "dry run: status" 0 "$rc"
expect_eq "dry run: stderr" "" "$err"
expect_eq "dry run: plan" "Debian bookworm onto /dev/vltest-a /dev/vltest-b: pool rpool, boot environment rpool/ROOT/debian, host debian
data vdevs: mirror /dev/mapper/sn-DV-1 /dev/mapper/sn-DV-2
root: debootstrap of bookworm from http://deb.example.org/debian
plan ({tmp} is a private temporary directory):
  1. vorlune-install partition --wipe --esp-serial DV-1 --esp-serial DV-2 /dev/vltest-a /dev/vltest-b
  2. udevadm settle
  3. vorlune-install keyfile create {tmp}/keyfile.luks
  4. vorlune-install keyfile enroll /dev/vltest-a3 --keyfile {tmp}/keyfile.luks --init --confirm
  5. vorlune-install keyfile enroll /dev/vltest-b3 --keyfile {tmp}/keyfile.luks --init --confirm
  6. cryptsetup open --key-file - {tmp}/keyfile.luks vorlune-install-os-key
  7. cryptsetup open --key-file /dev/mapper/vorlune-install-os-key --keyfile-size 32 /dev/vltest-a3 sn-DV-1
  8. cryptsetup open --key-file /dev/mapper/vorlune-install-os-key --keyfile-size 32 /dev/vltest-b3 sn-DV-2
  9. cryptsetup close vorlune-install-os-key
 10. zpool create -o ashift=12 -O mountpoint=none -O canmount=off -O compression=lz4 -O acltype=posixacl -O xattr=sa -O relatime=on -R $T/target rpool mirror /dev/mapper/sn-DV-1 /dev/mapper/sn-DV-2
 11. zfs create -o mountpoint=none -o canmount=off rpool/ROOT
 12. zfs create -o mountpoint=/ -o canmount=noauto rpool/ROOT/debian
 13. zfs mount rpool/ROOT/debian
 14. zfs create -o mountpoint=/home rpool/home
 15. debootstrap --arch=amd64 bookworm $T/target http://deb.example.org/debian
 16. mount -t vfat /dev/md/vorlune-esp $T/target/esp
 17. mount --rbind --make-rslave /dev $T/target/dev
 18. mount --rbind --make-rslave /proc $T/target/proc
 19. mount --rbind --make-rslave /sys $T/target/sys
 20. write $T/target/etc/hostname
 21. write $T/target/etc/hosts
 22. write $T/target/etc/fstab
 23. write $T/target/etc/apt/sources.list
 24. chroot $T/target apt-get update
 25. chroot $T/target env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends linux-image-amd64 linux-headers-amd64 zfs-dkms zfsutils-linux zfs-initramfs cryptsetup mdadm dosfstools grub-pc-bin grub-efi-amd64-bin grub-common
 26. chroot $T/target update-initramfs -u -k all
 27. install -D -m 0600 {tmp}/keyfile.luks $T/target/etc/vorlune/keyfile.luks
 28. install -D -m 0600 {tmp}/keyfile.luks $T/target/esp/vorlune/keyfile.luks
 29. vorlune-install install --slot A --kernel $T/stage/vmlinuz --initramfs $T/stage/initramfs.img --boot-dir $T/target/esp --grub-dir $T/target/etc/grub.d --confirm
 30. chroot $T/target grub-install --target=i386-pc --boot-directory=/esp /dev/vltest-a
 31. chroot $T/target grub-install --target=i386-pc --boot-directory=/esp /dev/vltest-b
 32. chroot $T/target grub-install --target=x86_64-efi --efi-directory=/esp --boot-directory=/esp --removable --no-nvram
 33. chroot $T/target grub-mkconfig -o /esp/grub/grub.cfg
 34. vorlune-install be promote rpool/ROOT/debian --pool rpool --confirm
 35. umount -R $T/target/sys
 36. umount -R $T/target/proc
 37. umount -R $T/target/dev
 38. umount -R $T/target/esp
 39. zpool export rpool
 40. cryptsetup close sn-DV-2
 41. cryptsetup close sn-DV-1
 42. mdadm --stop /dev/md/vorlune-esp

Dry run: nothing was changed. Pass --confirm to install." "$out"
# The checks are the product's own dry runs and read-only questions.
expect_eq "dry run: the questions asked" "vorlune-install --json disk discover
vorlune-install --json disk info /dev/vltest-a
vorlune-install --json disk info /dev/vltest-b
lsblk --noheadings --raw --output NAME,TYPE,MOUNTPOINT /dev/vltest-a
wipefs --noheadings --output TYPE /dev/vltest-a
lsblk --noheadings --raw --output NAME,TYPE,MOUNTPOINT /dev/vltest-b
wipefs --noheadings --output TYPE /dev/vltest-b
zpool list -H -o name rpool
vorlune-install topology plan --disk DV-1 --disk DV-2 --topology mirror 2
vorlune-install partition --esp-serial DV-1 --esp-serial DV-2 /dev/vltest-a /dev/vltest-b" \
  "$(calls | grep -v '^wget')"
expect_eq "dry run: the mirror is asked for the suite" \
  "wget -q --spider http://deb.example.org/debian/dists/bookworm/Release" "$(calls | grep '^wget')"
expect_nothing_changed "dry run"

# A tarball, one disk (no grammar: a plain vdev), other names.
reset
echo tar >"$T/root.tar"
run_orch --distro debian --disk sn-DV-2 --target "$T/target" --stage-kernel "$T/stage/vmlinuz" \
  --stage-initramfs "$T/stage/initramfs.img" --root-tarball "$T/root.tar" --pool tank \
  --be trixie-1 --hostname box7 --suite trixie --mirror https://m.example.net/debian/
expect_eq "tarball: status" "0" "$rc"
expect_eq "tarball: head and chosen lines" "Debian trixie onto /dev/vltest-b: pool tank, boot environment tank/ROOT/trixie-1, host box7
data vdevs: /dev/mapper/sn-DV-2
warning: NO REDUNDANCY: data vdev 'stripe' (1 disk(s)) has no parity/mirror — disk loss = data loss
root: $T/root.tar
  1. vorlune-install partition --wipe --esp-serial DV-2 /dev/vltest-b
  8. zpool create -o ashift=12 -O mountpoint=none -O canmount=off -O compression=lz4 -O acltype=posixacl -O xattr=sa -O relatime=on -R $T/target tank /dev/mapper/sn-DV-2
 13. tar --numeric-owner --xattrs -xpf $T/root.tar -C $T/target" \
  "$(printf '%s\n' "$out" | sed -n -e '1,4p' -e '/^  1\./p' -e '/zpool create/p' -e '/ tar /p')"
expect_eq "tarball: no mirror is asked, topology without grammar" \
  "vorlune-install topology plan --disk DV-2" "$(calls | grep -e '^wget' -e 'topology')"
expect_nothing_changed "tarball"

# The machine's sources in the deb822 form; a CD and another suite are passed over.
reset
mv "$T/host/etc/apt/sources.list" "$T/sources.list.saved"
mkdir -p "$T/host/etc/apt/sources.list.d"
cat >"$T/host/etc/apt/sources.list.d/debian.sources" <<'EOF'
Types: deb
URIs: cdrom:[Debian GNU/Linux 12]/
Suites: bookworm
Components: main

Types: deb-src
URIs: http://src.example.org/debian
Suites: bookworm

Types: deb
URIs: http://old.example.org/debian
Suites: bullseye bullseye-updates

Types: deb
URIs: http://new.example.org/debian
Suites: bookworm bookworm-updates
Components: main
EOF
run_orch "${base[@]}"
expect_eq "deb822 sources: the mirror" "root: debootstrap of bookworm from http://new.example.org/debian" \
  "$(sed -n '/^root: /p' <<<"$out")"
rm -r "$T/host/etc/apt/sources.list.d"
mv "$T/sources.list.saved" "$T/host/etc/apt/sources.list"

# ---- help and refusals -------------------------------------------------------------------------

reset
run_orch --distro debian --help
expect_eq "help: status" 0 "$rc"
expect_eq "help: first line" "Usage: vorlune-install install-os debian --disk DISK [--disk DISK...] [OPTIONS]" \
  "$(head -n 1 <<<"$out")"
expect_eq "help: nothing asked" "" "$(calls)"

# CASE|STATUS|STDERR (\n: a new line)|ARGS (words split at spaces; BASE: the usual
# ones; STAGE: the usual ones but the disks; _ inside a word: a space)|SETUP (a command). @ stands for $T.
cases=(
  "alpine|1|install-os: alpine is not installed by this orchestrator: it installs Debian only (vorlune-install install-os debian) — nothing was changed|--distro alpine --disk DV-1 --confirm|"
  "gentoo|1|install-os: gentoo is not installed by this orchestrator: it installs Debian only (vorlune-install install-os debian) — nothing was changed|--distro gentoo --help|"
  "no disk|2|install-os: no --disk given\nTry '--help'.|--distro debian|"
  "unknown option|2|install-os: unknown argument '--wipe'\nTry '--help'.|--distro debian --wipe|"
  "no distro|2|install-os: --distro is missing (run through: vorlune-install install-os debian ...)\nTry '--help'.|--disk DV-1|"
  "unknown distro|2|install-os: unknown distribution 'ubuntu': this orchestrator installs debian\nTry '--help'.|--distro ubuntu|"
  "bad pool|1|install-os: bad pool name 'rpool;rm' — a letter, then up to 63 letters, digits and _ . : -|BASE --pool rpool;rm|"
  "reserved pool|1|install-os: bad pool name 'mirror0' — a name zpool reserves|BASE --pool mirror0|"
  "bad env|1|install-os: bad boot environment name 'a/b' — a letter or digit, then up to 63 letters, digits and _ . : -|BASE --be a/b|"
  "bad hostname|1|install-os: bad host name 'host.1' — letters, digits and inner hyphens, at most 63|BASE --hostname host.1|"
  "bad suite|1|install-os: bad suite 'Bookworm' — lower-case letters, digits and -|BASE --suite Bookworm|"
  "bad mirror|1|install-os: bad mirror 'ftp://x/debian' — an http, https or file URL of letters, digits and . _ ~ : / % + @ -|BASE --mirror ftp://x/debian|"
  "no suite|1|install-os: cannot tell this machine's Debian suite: no VERSION_CODENAME in @/host/etc/os-release — pass --suite|BASE|echo ID=debian >@/host/etc/os-release"
  "no apt source|1|install-os: no apt source of this machine serves 'sid' — pass --mirror|BASE --suite sid|"
  "missing kernel|1|install-os: boot stage file @/stage/nope is missing — give --stage-kernel and --stage-initramfs|BASE --stage-kernel @/stage/nope|"
  "missing initramfs|1|install-os: boot stage file @/stage/nope.img is missing — give --stage-kernel and --stage-initramfs|BASE --stage-initramfs @/stage/nope.img|"
  "unreadable tarball|1|install-os: root tarball @/none.tar cannot be read — nothing was changed|BASE --root-tarball @/none.tar|"
  "missing programs|1|install-os: needed programs are missing: zpool debootstrap — nothing was changed|BASE|rm @/bin/zpool @/bin/debootstrap"
  "unreachable mirror|1|install-os: mirror http://deb.example.org/debian cannot be reached for bookworm (http://deb.example.org/debian/dists/bookworm/Release)|BASE|touch @/offline"
  "unknown serial|1|install-os: no disk has the serial 'XX-9' (vorlune-install disk discover lists the disks)|STAGE --disk sn-XX-9|"
  "unknown path|1|vorlune-install: io: No such file or directory (os error 2)\ninstall-os: vorlune-install --json disk info /dev/nope failed — nothing was changed|STAGE --disk /dev/nope|"
  "small disk|1|install-os: disk /dev/vltest-c is too small: 1073741824 bytes, at least 4294967296 needed|BASE --disk DV-3|"
  "named twice|1|install-os: disk /dev/vltest-a (serial DV-1) is named twice|BASE --disk /dev/vltest-a|"
  "disk in use|1|install-os: disks in use: /dev/vltest-b: /dev/vltest-b1 at /mnt/old, /dev/md127 (raid1) — nothing was changed|BASE|printf 'vltest-b1 part /mnt/old\nmd127 raid1\n' >@/lsblk.vltest-b"
  "already installed|1|install-os: disks are not blank: /dev/vltest-a (PMBR gpt), /dev/vltest-b (gpt) — an earlier install or other data; to start over, wipe them: vorlune-install wipe /dev/vltest-a /dev/vltest-b --yes-really-wipe|BASE|printf 'gpt\nPMBR\ngpt\n' >@/wipefs.vltest-a; echo gpt >@/wipefs.vltest-b"
  "pool exists|1|install-os: a pool named rpool is already imported on this machine — choose another --pool|BASE|touch @/pool"
  "target not empty|1|install-os: target directory @/target exists and is not empty|BASE|mkdir -p @/target/x"
  "bad target|1|install-os: bad target directory '@/t arget' — an absolute path of letters, digits and / _ . + -|BASE --target @/t_arget|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name status expected args setup <<<"${c//@\//$T/}"
  expected=${expected//\\n/$'\n'}
  reset
  [[ -z $setup ]] || eval "$setup"
  argv=()
  read -r -a words <<<"$args"
  for w in "${words[@]}"; do
    case $w in
      BASE) argv+=("${base[@]}") ;;
      STAGE) argv+=(--distro debian "${base[@]:6}") ;;
      *) argv+=("${w//_/ }") ;;
    esac
  done
  run_orch "${argv[@]}"
  expect_eq "$name: status" "$status" "$rc"
  expect_eq "$name: stderr" "$expected" "$err"
  expect_eq "$name: stdout" "" "$out"
  expect_nothing_changed "$name"
  echo 'VERSION_CODENAME=bookworm' >"$T/host/etc/os-release"
done

# ---- the confirmed run -------------------------------------------------------------------------

# expected_calls: what the dry run planned, as the fakes record it, with the
# passphrase each reader was given.
reset
run_orch "${base[@]}" --confirm
expect_eq "confirm: status" 0 "$rc"
expect_eq "confirm: stderr" "" "$err"
expect_eq "confirm: last line" "installed: Debian bookworm in rpool/ROOT/debian on /dev/vltest-a /dev/vltest-b" \
  "$(tail -n 1 <<<"$out")"
tmpdir=$(calls | sed -n 's|^vorlune-install keyfile create \(.*\)/keyfile.luks$|\1|p')
[[ $tmpdir == "$T/tmp/vorlune-install-os."* ]] || fail "confirm: the container is not in a private temp dir: $tmpdir"
[[ ! -e $tmpdir ]] || fail "confirm: the temp dir is left behind"
expect_eq "confirm: the exact sequence" "vorlune-install partition --wipe --esp-serial DV-1 --esp-serial DV-2 /dev/vltest-a /dev/vltest-b
udevadm settle
vorlune-install keyfile create {tmp}/keyfile.luks
  stdin: correct horse
vorlune-install keyfile enroll /dev/vltest-a3 --keyfile {tmp}/keyfile.luks --init --confirm
  stdin: correct horse
vorlune-install keyfile enroll /dev/vltest-b3 --keyfile {tmp}/keyfile.luks --init --confirm
  stdin: correct horse
cryptsetup open --key-file - {tmp}/keyfile.luks vorlune-install-os-key
  stdin: correct horse.
cryptsetup open --key-file /dev/mapper/vorlune-install-os-key --keyfile-size 32 /dev/vltest-a3 sn-DV-1
cryptsetup open --key-file /dev/mapper/vorlune-install-os-key --keyfile-size 32 /dev/vltest-b3 sn-DV-2
cryptsetup close vorlune-install-os-key
zpool create -o ashift=12 -O mountpoint=none -O canmount=off -O compression=lz4 -O acltype=posixacl -O xattr=sa -O relatime=on -R $T/target rpool mirror /dev/mapper/sn-DV-1 /dev/mapper/sn-DV-2
zfs create -o mountpoint=none -o canmount=off rpool/ROOT
zfs create -o mountpoint=/ -o canmount=noauto rpool/ROOT/debian
zfs mount rpool/ROOT/debian
zfs create -o mountpoint=/home rpool/home
debootstrap --arch=amd64 bookworm $T/target http://deb.example.org/debian
mount -t vfat /dev/md/vorlune-esp $T/target/esp
mount --rbind --make-rslave /dev $T/target/dev
mount --rbind --make-rslave /proc $T/target/proc
mount --rbind --make-rslave /sys $T/target/sys
blkid -s UUID -o value /dev/md/vorlune-esp
chroot $T/target apt-get update
chroot $T/target env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends linux-image-amd64 linux-headers-amd64 zfs-dkms zfsutils-linux zfs-initramfs cryptsetup mdadm dosfstools grub-pc-bin grub-efi-amd64-bin grub-common
chroot $T/target update-initramfs -u -k all
vorlune-install install --slot A --kernel $T/stage/vmlinuz --initramfs $T/stage/initramfs.img --boot-dir $T/target/esp --grub-dir $T/target/etc/grub.d --confirm
chroot $T/target grub-install --target=i386-pc --boot-directory=/esp /dev/vltest-a
chroot $T/target grub-install --target=i386-pc --boot-directory=/esp /dev/vltest-b
chroot $T/target grub-install --target=x86_64-efi --efi-directory=/esp --boot-directory=/esp --removable --no-nvram
chroot $T/target grub-mkconfig -o /esp/grub/grub.cfg
vorlune-install be promote rpool/ROOT/debian --pool rpool --confirm
umount -R $T/target/sys
umount -R $T/target/proc
umount -R $T/target/dev
umount -R $T/target/esp
zpool export rpool
cryptsetup close sn-DV-2
cryptsetup close sn-DV-1
mdadm --stop /dev/md/vorlune-esp" \
  "$(calls | sed -n '/^vorlune-install partition --wipe/,$p' | sed "s|$tmpdir|{tmp}|g")"
expect_eq "confirm: hostname" "debian" "$(cat "$T/target/etc/hostname")"
expect_eq "confirm: fstab" "# The root and /home are ZFS datasets of rpool, mounted by ZFS.
UUID=ABCD-1234	/esp	vfat	ro,umask=0077,nofail	0	0" "$(cat "$T/target/etc/fstab")"
expect_eq "confirm: apt sources" "deb http://deb.example.org/debian bookworm main contrib non-free-firmware" \
  "$(cat "$T/target/etc/apt/sources.list")"
expect_eq "confirm: the container in the root and on the ESP" "luks luks 600 600" \
  "$(cat "$T/target/etc/vorlune/keyfile.luks" "$T/target/esp/vorlune/keyfile.luks" | paste -sd' ') $(stat -c %a "$T/target/etc/vorlune/keyfile.luks" "$T/target/esp/vorlune/keyfile.luks" | paste -sd' ')"
expect_eq "confirm: no staged file left" "" "$(find "$T/target" -name '*.vltmp')"

# ---- failures half way -------------------------------------------------------------------------

# STEP PREFIX|STDERR|CALLS AFTER THE FAILING ONE (the clean-up)
failing=(
  "vorlune-install partition --wipe|vorlune-install: fake failure
install-os: step 1 failed: vorlune-install partition --wipe --esp-serial DV-1 --esp-serial DV-2 /dev/vltest-a /dev/vltest-b (exit 3)
done: nothing
left on the disks: the GPT layout and the RAID1 ESP /dev/md/vorlune-esp
to start over: vorlune-install wipe /dev/vltest-a /dev/vltest-b --yes-really-wipe|mdadm --stop /dev/md/vorlune-esp"
  "zpool create|zpool: fake failure
install-os: step 10 failed: zpool create -o ashift=12 -O mountpoint=none -O canmount=off -O compression=lz4 -O acltype=posixacl -O xattr=sa -O relatime=on -R @/target rpool mirror /dev/mapper/sn-DV-1 /dev/mapper/sn-DV-2 (exit 3)
done: disks partitioned; udev settled; keyfile container created; /dev/vltest-a3 enrolled; /dev/vltest-b3 enrolled; keyfile container opened; /dev/vltest-a3 opened; /dev/vltest-b3 opened; keyfile container closed
left on the disks: the GPT layout and the RAID1 ESP /dev/md/vorlune-esp, LUKS data partitions, the pool rpool
to start over: vorlune-install wipe /dev/vltest-a /dev/vltest-b --yes-really-wipe|cryptsetup close sn-DV-2
cryptsetup close sn-DV-1
mdadm --stop /dev/md/vorlune-esp"
  "chroot @/target update-initramfs|chroot: fake failure
install-os: step 26 failed: chroot @/target update-initramfs -u -k all (exit 3)
done: disks partitioned; udev settled; keyfile container created; /dev/vltest-a3 enrolled; /dev/vltest-b3 enrolled; keyfile container opened; /dev/vltest-a3 opened; /dev/vltest-b3 opened; keyfile container closed; pool rpool created; rpool/ROOT created; rpool/ROOT/debian created; rpool/ROOT/debian mounted; rpool/home created; root bootstrapped; ESP mounted; /dev bound; /proc bound; /sys bound; hostname written; hosts written; fstab written; apt sources written; package lists read; ZFS and GRUB installed
left on the disks: the GPT layout and the RAID1 ESP /dev/md/vorlune-esp, LUKS data partitions, the pool rpool with a Debian root in rpool/ROOT/debian
to start over: vorlune-install wipe /dev/vltest-a /dev/vltest-b --yes-really-wipe|umount -R @/target/sys
umount -R @/target/proc
umount -R @/target/dev
umount -R @/target/esp
zpool export rpool
cryptsetup close sn-DV-2
cryptsetup close sn-DV-1
mdadm --stop /dev/md/vorlune-esp"
)
for c in "${failing[@]}"; do
  c=${c//@\//$T/}
  prefix=${c%%|*}
  rest=${c#*|}
  expected_err=${rest%%|*}
  expected_after=${rest#*|}
  reset
  FAKE_FAIL=$prefix run_orch "${base[@]}" --confirm
  expect_eq "fail at $prefix: status" 1 "$rc"
  expect_eq "fail at $prefix: stderr" "$expected_err" "$err"
  expect_eq "fail at $prefix: the clean-up after it" "$expected_after" \
    "$(calls | sed -n "\\|^$prefix|,\$p" | tail -n +2)"
  left_tmp=$(find "$T/tmp" -mindepth 1)
  expect_eq "fail at $prefix: no temp dir left" "" "$left_tmp"
done

# SIGTERM during debootstrap: the step ends, then the run stops with the same
# report and the same clean-up, and ends by the signal's status.
reset
FAKE_TERM=debootstrap run_orch "${base[@]}" --confirm
expect_eq "terminated: status" 143 "$rc"
expect_eq "terminated: stderr" "install-os: step 15 failed: interrupted (exit 143)
done: disks partitioned; udev settled; keyfile container created; /dev/vltest-a3 enrolled; /dev/vltest-b3 enrolled; keyfile container opened; /dev/vltest-a3 opened; /dev/vltest-b3 opened; keyfile container closed; pool rpool created; rpool/ROOT created; rpool/ROOT/debian created; rpool/ROOT/debian mounted; rpool/home created
left on the disks: the GPT layout and the RAID1 ESP /dev/md/vorlune-esp, LUKS data partitions, the pool rpool with a Debian root in rpool/ROOT/debian
to start over: vorlune-install wipe /dev/vltest-a /dev/vltest-b --yes-really-wipe" "$err"
expect_eq "terminated: the clean-up after it" "zpool export rpool
cryptsetup close sn-DV-2
cryptsetup close sn-DV-1
mdadm --stop /dev/md/vorlune-esp" "$(calls | sed -n '/^debootstrap/,$p' | tail -n +2)"
expect_eq "terminated: no temp dir left" "" "$(find "$T/tmp" -mindepth 1)"

# ---- a second run on the installed disks -------------------------------------------------------

reset
echo gpt >"$T/wipefs.vltest-a"
echo gpt >"$T/wipefs.vltest-b"
run_orch "${base[@]}" --confirm
expect_eq "second run: status" 1 "$rc"
expect_eq "second run: names the disks and the wipe" "install-os: disks are not blank: /dev/vltest-a (gpt), /dev/vltest-b (gpt) — an earlier install or other data; to start over, wipe them: vorlune-install wipe /dev/vltest-a /dev/vltest-b --yes-really-wipe" "$err"
expect_nothing_changed "second run"

if ((failures)); then
  echo "$failures check(s) failed"
  exit 1
fi
echo "orchestrator ok"
