#!/bin/bash
# The install-os orchestrator: from bare disks to a bootable encrypted-ZFS
# Debian, one command. `vorlune-install install-os debian ARGS...` runs it as
# `bash orchestrator.sh --distro debian ARGS...`; run `--help` for its options.
#
# Every step the product has a command for goes through that command
# (topology plan, partition, keyfile create/enroll, install --slot, be
# promote); the rest (opening the disks, zpool create, the root file system
# and its configuration, GRUB) is done here. Without --confirm nothing is
# changed: every read-only check of the real run is made and the plan is
# printed, one line per command.
#
# The environment may point the script elsewhere (the tests do):
#   VORLUNE_INSTALL_OS_HOST_ROOT  where this machine's /etc is read from (default /)
set -euo pipefail
shopt -s inherit_errexit

readonly ME=install-os
readonly KEY_MAP=vorlune-install-os-key
readonly MIN_DISK_BYTES=$((4 * 1024 * 1024 * 1024))
readonly PACKAGES="linux-image-amd64 linux-headers-amd64 zfs-dkms zfsutils-linux zfs-initramfs \
cryptsetup mdadm dosfstools grub-pc-bin grub-efi-amd64-bin grub-common"
host_root=${VORLUNE_INSTALL_OS_HOST_ROOT:-/}

usage() {
  cat <<'EOF'
Usage: vorlune-install install-os debian --disk DISK [--disk DISK...] [OPTIONS]

Installs Debian onto the named disks: a GPT layout with a RAID1 EFI system
partition, LUKS data partitions keyed by one keyfile container, a ZFS pool
with the boot environment POOL/ROOT/ENV, the vorlune boot stage in slot A of
the ESP and GRUB on every disk (BIOS and UEFI). Without --confirm it only
checks and prints the plan.

  --disk DISK            a pool disk: a serial (bare or sn-) or a /dev path;
                         repeat for each disk, in order
  --topology TEXT        data vdev grammar (default: "mirror N" over all N
                         disks; a single disk is a plain vdev)
  --pool NAME            pool name (default rpool)
  --be NAME              boot environment name (default debian)
  --hostname NAME        host name of the new system (default debian)
  --suite NAME           Debian suite (default: this machine's VERSION_CODENAME)
  --mirror URL           Debian mirror (default: the first of this machine's
                         apt sources for the suite)
  --root-tarball FILE    unpack this prepared root instead of debootstrap
  --passphrase-file FILE read the keyfile passphrase from the first line of
                         FILE (default: asked twice on the terminal)
  --stage-kernel FILE    the boot stage's kernel
                         (default /usr/share/vorlune/vorlune-vmlinuz)
  --stage-initramfs FILE the boot stage's initramfs
                         (default /usr/share/vorlune/vorlune-initramfs.img)
  --target DIR           where the new root is mounted while it is built
                         (default /mnt/vorlune-install-os; absent or empty)
  --confirm              do it; without it nothing is changed
  --help                 this text

To start over after a failed run: vorlune-install wipe DISKS... --yes-really-wipe
EOF
}

die() {
  echo "$ME: $*" >&2
  exit 1
}
usage_error() {
  echo "$ME: $*" >&2
  echo "Try '--help'." >&2
  exit 2
}

# ---- options ---------------------------------------------------------------------------------

distro=""
disks=()
topology=""
pool=rpool
be=debian
hostname=debian
suite=""
mirror=""
tarball=""
pass_file=""
stage_kernel=/usr/share/vorlune/vorlune-vmlinuz
stage_initramfs=/usr/share/vorlune/vorlune-initramfs.img
target=/mnt/vorlune-install-os
confirm=0
help=0

while (($#)); do
  opt=$1
  case $opt in
    --help | -h) help=1; shift; continue ;;
    --confirm) confirm=1; shift; continue ;;
    --distro | --disk | --topology | --pool | --be | --hostname | --suite | --mirror | \
      --root-tarball | --passphrase-file | --stage-kernel | --stage-initramfs | --target)
      (($# >= 2)) || usage_error "$opt needs a value"
      val=$2
      shift 2
      ;;
    *) usage_error "unknown argument '$opt'" ;;
  esac
  case $opt in
    --distro) distro=$val ;;
    --disk) disks+=("$val") ;;
    --topology) topology=$val ;;
    --pool) pool=$val ;;
    --be) be=$val ;;
    --hostname) hostname=$val ;;
    --suite) suite=$val ;;
    --mirror) mirror=$val ;;
    --root-tarball) tarball=$val ;;
    --passphrase-file) pass_file=$val ;;
    --stage-kernel) stage_kernel=$val ;;
    --stage-initramfs) stage_initramfs=$val ;;
    --target) target=$val ;;
  esac
done

case $distro in
  debian) ;;
  alpine | gentoo)
    die "$distro is not installed by this orchestrator: it installs Debian only (vorlune-install install-os debian) — nothing was changed"
    ;;
  "") usage_error "--distro is missing (run through: vorlune-install install-os debian ...)" ;;
  *) usage_error "unknown distribution '$distro': this orchestrator installs debian" ;;
esac
if ((help)); then
  usage
  exit 0
fi

# ---- read-only checks ------------------------------------------------------------------------

# safe NAME VALUE REGEX WHAT: VALUE must match REGEX entirely.
safe() {
  [[ $2 =~ ^$3$ ]] || die "bad $1 '$2' — $4"
}

((${#disks[@]})) || usage_error "no --disk given"
safe "pool name" "$pool" '[A-Za-z][A-Za-z0-9_.:-]{0,63}' \
  "a letter, then up to 63 letters, digits and _ . : -"
case $pool in
  mirror* | raidz* | draid* | spare* | log | cache | special | dedup | ROOT)
    die "bad pool name '$pool' — a name zpool reserves" ;;
esac
safe "boot environment name" "$be" '[A-Za-z0-9][A-Za-z0-9_.:-]{0,63}' \
  "a letter or digit, then up to 63 letters, digits and _ . : -"
safe "host name" "$hostname" '[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?' \
  "letters, digits and inner hyphens, at most 63"
safe "target directory" "$target" '/[A-Za-z0-9/_.+-]*' "an absolute path of letters, digits and / _ . + -"
[[ $target != / && ! $target =~ (^|/)\.\.?(/|$) ]] || die "bad target directory '$target' — not / and no . or .. components"
if [[ -n $topology ]]; then
  safe "topology" "$topology" '[A-Za-z0-9 |_.:-]+' "letters, digits, spaces and | _ . : -"
fi

if [[ -z $suite ]]; then
  os_release=$host_root/etc/os-release
  [[ -r $os_release ]] || die "cannot tell this machine's Debian suite: $os_release is missing — pass --suite"
  suite=$(sed -n 's/^VERSION_CODENAME=//p' "$os_release" | tr -d "\"'" | head -n 1)
  [[ -n $suite ]] || die "cannot tell this machine's Debian suite: no VERSION_CODENAME in $os_release — pass --suite"
fi
safe "suite" "$suite" '[a-z][a-z0-9-]{0,31}' "lower-case letters, digits and -"

# apt_mirror: the first URL of this machine's apt sources that serves the suite
# (http, https or file: not a CD).
apt_mirror() {
  local list=$host_root/etc/apt/sources.list dir=$host_root/etc/apt/sources.list.d f
  if [[ -r $list ]]; then
    awk -v s="$suite" '$1 == "deb" {
        i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/ && i < NF) i++; i++ }
        if ($(i + 1) == s && $i ~ /^(https?|file):\/\//) { print $i; exit } }' "$list"
  fi
  for f in "$dir"/*.sources; do
    [[ -r $f ]] || continue
    awk -v s="$suite" '
      function flush() { if (deb && uri != "" && suites ~ (" " s " ")) { print uri; exit } deb = 0; uri = ""; suites = "" }
      /^[ \t]*$/ { flush(); next }
      $1 == "Types:" { deb = ($0 ~ /[ \t]deb([ \t]|$)/) }
      $1 == "URIs:" { uri = ($2 ~ /^(https?|file):\/\//) ? $2 : "" }
      $1 == "Suites:" { suites = " "; for (i = 2; i <= NF; i++) suites = suites $i " " }
      END { flush() }' "$f"
  done
}

if [[ -n $tarball ]]; then
  [[ -f $tarball && -r $tarball ]] || die "root tarball $tarball cannot be read — nothing was changed"
fi
if [[ -z $mirror ]]; then
  mirror=$(apt_mirror | head -n 1)
  [[ -n $mirror ]] || die "no apt source of this machine serves '$suite' — pass --mirror"
fi
safe "mirror" "$mirror" '(https?|file)://[A-Za-z0-9._~:/%+@-]+' \
  "an http, https or file URL of letters, digits and . _ ~ : / % + @ -"

for f in "$stage_kernel" "$stage_initramfs"; do
  [[ -f $f && -r $f ]] || die "boot stage file $f is missing — give --stage-kernel and --stage-initramfs"
done
if [[ -n $pass_file ]]; then
  [[ -f $pass_file && -r $pass_file ]] || die "passphrase file $pass_file cannot be read"
fi

needed=(vorlune-install lsblk wipefs blkid udevadm cryptsetup zpool zfs mdadm mount umount chroot)
if [[ -n $tarball ]]; then needed+=(tar); else needed+=(debootstrap); fi
if [[ -z $tarball && $mirror == http* ]]; then needed+=(wget); fi
missing=()
for p in "${needed[@]}"; do
  command -v "$p" >/dev/null || missing+=("$p")
done
((${#missing[@]} == 0)) || die "needed programs are missing: ${missing[*]} — nothing was changed"

# The mirror answers for the suite.
if [[ -z $tarball ]]; then
  release=${mirror%/}/dists/$suite/Release
  if [[ $mirror == file://* ]]; then
    [[ -r ${release#file://} ]] || die "mirror $mirror has no $suite (cannot read ${release#file://})"
  else
    wget -q --spider "$release" || die "mirror $mirror cannot be reached for $suite ($release)"
  fi
fi

# vl ARGS...: the product, its output captured in $out; a failure stops the script.
vl_out=""
vl_ro() {
  if ! vl_out=$(vorlune-install "$@" 2>&1); then
    printf '%s\n' "$vl_out" >&2
    die "vorlune-install $* failed — nothing was changed"
  fi
}

# json_field NAME: the string value of member NAME of the pretty-printed JSON in $vl_out, one per line.
json_field() {
  printf '%s\n' "$vl_out" | sed -n "s/^ *\"$1\": \"\\(.*\\)\",\\{0,1\\}\$/\\1/p"
}
json_number() {
  printf '%s\n' "$vl_out" | sed -n "s/^ *\"$1\": \\([0-9]*\\),\\{0,1\\}\$/\\1/p"
}

# The disks: each resolved to its device path and serial, in the order given.
devs=()
serials=()
discovered=""
for d in "${disks[@]}"; do
  if [[ $d == /* ]]; then
    vl_ro --json disk info "$d"
    path=$(json_field path)
    serial=$(json_field value)
  else
    want=${d#sn-}
    if [[ -z $discovered ]]; then
      vl_ro --json disk discover
      discovered=$vl_out
    fi
    path=$(printf '%s\n' "$discovered" | awk -v w="$want" '
      /^ *"path": / { p = $2; gsub(/^"|",?$/, "", p) }
      /^ *"value": / { v = $2; gsub(/^"|",?$/, "", v); if (v == w) { print p; exit } }')
    [[ -n $path ]] || die "no disk has the serial '$want' (vorlune-install disk discover lists the disks)"
    vl_ro --json disk info "$path"
    serial=$(json_field value)
  fi
  safe "device path" "$path" '/dev/[A-Za-z0-9/_.:-]+' "a /dev path"
  safe "serial of $path" "$serial" '[A-Za-z0-9_.:-]{1,64}' \
    "mapper names carry it: letters, digits and _ . : -"
  size=$(json_number size_bytes)
  ((${size:-0} >= MIN_DISK_BYTES)) || die "disk $path is too small: ${size:-0} bytes, at least $MIN_DISK_BYTES needed"
  for s in "${serials[@]}"; do
    [[ $s != "$serial" ]] || die "disk $path (serial $serial) is named twice"
  done
  devs+=("$path")
  serials+=("$serial")
done

# Free: nothing below a disk is mounted, swapped on or held (LUKS, md, LVM).
busy=()
blank_not=()
for dev in "${devs[@]}"; do
  tree=$(lsblk --noheadings --raw --output NAME,TYPE,MOUNTPOINT "$dev") || die "lsblk cannot read $dev"
  use=$(printf '%s\n' "$tree" | awk 'NR > 1 && $2 != "part" { print "/dev/" $1 " (" $2 ")"; next } $3 != "" { print "/dev/" $1 " at " $3 }' | paste -sd, - | sed 's/,/, /g')
  [[ -z $use ]] || busy+=("$dev: $use")
  sigs=$(wipefs --noheadings --output TYPE "$dev") || die "wipefs cannot read $dev"
  sigs=$(printf '%s\n' "$sigs" | sed '/^$/d' | sort -u | paste -sd' ' -)
  [[ -z $sigs ]] || blank_not+=("$dev ($sigs)")
done
if ((${#busy[@]})); then
  die "disks in use: $(printf '%s; ' "${busy[@]}" | sed 's/; $//') — nothing was changed"
fi
if ((${#blank_not[@]})); then
  die "disks are not blank: $(printf '%s, ' "${blank_not[@]}" | sed 's/, $//') — an earlier install or other data; to start over, wipe them: vorlune-install wipe ${devs[*]} --yes-really-wipe"
fi
if zpool list -H -o name "$pool" >/dev/null 2>&1; then
  die "a pool named $pool is already imported on this machine — choose another --pool"
fi
if [[ -e $target ]]; then
  [[ -d $target && -z $(ls -A "$target") ]] || die "target directory $target exists and is not empty"
fi

# The product's own planning and dry runs.
plan_args=()
for s in "${serials[@]}"; do plan_args+=(--disk "$s"); done
if [[ -n $topology ]]; then
  plan_args+=(--topology "$topology")
elif ((${#serials[@]} > 1)); then
  plan_args+=(--topology "mirror ${#serials[@]}")
fi
vl_ro topology plan "${plan_args[@]}"
read -r -a vdevs <<<"$(printf '%s\n' "$vl_out" | sed -n 's/^zpool vdev: //p')"
esp_serials=$(printf '%s\n' "$vl_out" | sed -n 's/^ESP members: //p' | sed 's/, / /g')
plan_warnings=$(printf '%s\n' "$vl_out" | sed -n 's/^WARN: /warning: /p')
((${#vdevs[@]})) || die "topology plan gave no vdev arguments"
# Every mapper path of the plan is one this run opens.
for v in "${vdevs[@]}"; do
  if [[ $v == /* ]]; then
    found=0
    for s in "${serials[@]}"; do [[ $v != "/dev/mapper/sn-$s" ]] || found=1; done
    ((found)) || die "topology plan names $v, which is not one of the disks"
  fi
done

part_args=()
for s in $esp_serials; do part_args+=(--esp-serial "$s"); done
part_args+=("${devs[@]}")
vl_ro partition "${part_args[@]}"
esp_array=$(printf '%s\n' "$vl_out" | sed -n 's/^ESP array: \([^ ]*\) .*/\1/p')
read -r -a crypts <<<"$(printf '%s\n' "$vl_out" | sed -n 's/^crypt partitions: //p' | sed 's/, / /g')"
((${#crypts[@]} == ${#devs[@]})) || die "partition plans ${#crypts[@]} crypt partition(s) for ${#devs[@]} disk(s)"
safe "ESP array" "$esp_array" '/dev/md/[A-Za-z0-9_.:-]+' "an md array path"
for p in "${crypts[@]}"; do safe "crypt partition" "$p" '/dev/[A-Za-z0-9/_.:-]+' "a /dev path"; done

if ((confirm)); then
  [[ $(id -u) == 0 ]] || die "the install runs as root"
fi

# ---- the run ---------------------------------------------------------------------------------

tmp=""
pass=""
step=0
done_steps=()
mounts=()     # mounted by this run, in order
mappings=()   # device-mapper names opened by this run
pool_made=0
array_made=0
left="nothing"
failed=0

cleanup() {
  local status=$? i
  trap - EXIT INT TERM
  pass=""
  ((confirm)) || mounts=() mappings=() pool_made=0 array_made=0
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -R "${mounts[i]}" || echo "$ME: could not unmount ${mounts[i]}" >&2
  done
  if ((pool_made)); then
    zpool export "$pool" || echo "$ME: could not export pool $pool" >&2
  fi
  for ((i = ${#mappings[@]} - 1; i >= 0; i--)); do
    cryptsetup close "${mappings[i]}" || echo "$ME: could not close ${mappings[i]}" >&2
  done
  if ((array_made)); then
    mdadm --stop "$esp_array" >/dev/null || echo "$ME: could not stop $esp_array" >&2
  fi
  [[ -z $tmp ]] || rm -rf "$tmp"
  if ((status != 0 && confirm && step > 0)) && ((!failed)); then
    report_failure "interrupted" "$status"
  fi
  exit "$status"
}

report_failure() {
  failed=1
  {
    echo "$ME: step $step failed: $1 (exit $2)"
    if ((${#done_steps[@]})); then
      echo "done: $(printf '%s; ' "${done_steps[@]}" | sed 's/; $//')"
    else
      echo "done: nothing"
    fi
    echo "left on the disks: $left"
    if [[ $left != nothing ]]; then
      echo "to start over: vorlune-install wipe ${devs[*]} --yes-really-wipe"
    fi
  } >&2
}

# show ARGS...: one plan line, the command as a shell would read it.
show() {
  local line="" a
  for a in "$@"; do
    if [[ $a =~ ^[A-Za-z0-9_./:=,+@%{}-]+$ ]]; then line+=" $a"; else line+=" $(printf '%q' "$a")"; fi
  done
  printf '%3d.%s\n' "$step" "$line"
}

# act TITLE CMD ARGS...: one step. A failure ends the run with the report.
act() {
  local title=$1 rc=0
  shift
  step=$((step + 1))
  show "$@"
  ((confirm)) || return 0
  "$@" || rc=$?
  if ((rc)); then
    report_failure "$*" "$rc"
    exit 1
  fi
  done_steps+=("$title")
}
# act_pass TITLE NEWLINE CMD ARGS...: the same, with the passphrase on standard
# input (a line when NEWLINE is 1, the bare bytes otherwise).
act_pass() {
  local title=$1 nl=$2 rc=0
  shift 2
  step=$((step + 1))
  show "$@"
  ((confirm)) || return 0
  if ((nl)); then
    printf '%s\n' "$pass" | "$@" || rc=$?
  else
    printf '%s' "$pass" | "$@" || rc=$?
  fi
  if ((rc)); then
    report_failure "$*" "$rc"
    exit 1
  fi
  done_steps+=("$title")
}
# write TITLE FILE: one step writing standard input to FILE (atomically).
write() {
  local title=$1 file=$2 rc=0 content
  content=$(cat)
  step=$((step + 1))
  printf '%3d. write %s\n' "$step" "$file"
  ((confirm)) || return 0
  { mkdir -p "$(dirname "$file")" && printf '%s\n' "$content" >"$file.vltmp" && mv -f "$file.vltmp" "$file"; } || rc=$?
  if ((rc)); then
    rm -f "$file.vltmp"
    report_failure "write $file" "$rc"
    exit 1
  fi
  done_steps+=("$title")
}

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if ((confirm)); then
  if [[ -n $pass_file ]]; then
    IFS= read -r pass <"$pass_file" || [[ -n $pass ]] || die "passphrase file $pass_file is empty"
  else
    [[ -r /dev/tty ]] || die "no terminal to ask the passphrase on — give --passphrase-file"
    IFS= read -rs -p "keyfile passphrase: " pass </dev/tty
    echo >/dev/tty
    IFS= read -rs -p "again: " again </dev/tty
    echo >/dev/tty
    [[ $pass == "$again" ]] || die "the passphrases differ — nothing was changed"
    again=""
  fi
  [[ -n $pass ]] || die "the passphrase is empty — nothing was changed"
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/vorlune-install-os.XXXXXX")
  keyfile=$tmp/keyfile.luks
else
  keyfile='{tmp}/keyfile.luks'
fi

src="debootstrap of $suite from $mirror"
[[ -z $tarball ]] || src="$tarball"
echo "Debian $suite onto ${devs[*]}: pool $pool, boot environment $pool/ROOT/$be, host $hostname"
echo "data vdevs: ${vdevs[*]}"
[[ -z $plan_warnings ]] || printf '%s\n' "$plan_warnings"
echo "root: $src"
if ((confirm)); then
  echo "installing:"
else
  echo "plan ({tmp} is a private temporary directory):"
fi

left="the GPT layout and the RAID1 ESP $esp_array"
array_made=1
act "disks partitioned" vorlune-install partition --wipe "${part_args[@]}"
# The new partitions' device nodes, before anything opens them.
act "udev settled" udevadm settle
act_pass "keyfile container created" 1 vorlune-install keyfile create "$keyfile"
left="$left, LUKS data partitions"
for p in "${crypts[@]}"; do
  act_pass "$p enrolled" 1 vorlune-install keyfile enroll "$p" --keyfile "$keyfile" --init --confirm
done
act_pass "keyfile container opened" 0 cryptsetup open --key-file - "$keyfile" "$KEY_MAP"
mappings+=("$KEY_MAP")
for i in "${!crypts[@]}"; do
  act "${crypts[i]} opened" cryptsetup open --key-file "/dev/mapper/$KEY_MAP" --keyfile-size 32 \
    "${crypts[i]}" "sn-${serials[i]}"
  mappings+=("sn-${serials[i]}")
done
act "keyfile container closed" cryptsetup close "$KEY_MAP"
unset 'mappings[0]'
mappings=("${mappings[@]}")

left="$left, the pool $pool"
act "pool $pool created" zpool create -o ashift=12 -O mountpoint=none -O canmount=off \
  -O compression=lz4 -O acltype=posixacl -O xattr=sa -O relatime=on -R "$target" "$pool" "${vdevs[@]}"
pool_made=1
act "$pool/ROOT created" zfs create -o mountpoint=none -o canmount=off "$pool/ROOT"
act "$pool/ROOT/$be created" zfs create -o mountpoint=/ -o canmount=noauto "$pool/ROOT/$be"
act "$pool/ROOT/$be mounted" zfs mount "$pool/ROOT/$be"
act "$pool/home created" zfs create -o mountpoint=/home "$pool/home"

left="$left with a Debian root in $pool/ROOT/$be"
if [[ -n $tarball ]]; then
  act "root unpacked" tar --numeric-owner --xattrs -xpf "$tarball" -C "$target"
else
  act "root bootstrapped" debootstrap --arch=amd64 "$suite" "$target" "$mirror"
fi

if ((confirm)); then
  mkdir -p "$target/esp" "$target/dev" "$target/proc" "$target/sys"
fi
act "ESP mounted" mount -t vfat "$esp_array" "$target/esp"
mounts+=("$target/esp")
# Bound recursively but as slaves: unmounting them never reaches this machine's own.
for m in dev proc sys; do
  act "/$m bound" mount --rbind --make-rslave "/$m" "$target/$m"
  mounts+=("$target/$m")
done

esp_uuid='{esp-uuid}'
if ((confirm)); then
  esp_uuid=$(blkid -s UUID -o value "$esp_array") || true
  [[ $esp_uuid =~ ^[A-Fa-f0-9-]{1,36}$ ]] || { report_failure "blkid $esp_array gave no UUID" 1; exit 1; }
fi
write "hostname written" "$target/etc/hostname" <<<"$hostname"
write "hosts written" "$target/etc/hosts" <<EOF
127.0.0.1	localhost
127.0.1.1	$hostname
::1	localhost ip6-localhost ip6-loopback
EOF
write "fstab written" "$target/etc/fstab" <<EOF
# The root and /home are ZFS datasets of $pool, mounted by ZFS.
UUID=$esp_uuid	/esp	vfat	ro,umask=0077,nofail	0	0
EOF
write "apt sources written" "$target/etc/apt/sources.list" <<EOF
deb $mirror $suite main contrib non-free-firmware
EOF
act "package lists read" chroot "$target" apt-get update
# shellcheck disable=SC2086 # the package list is words
act "ZFS and GRUB installed" chroot "$target" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y --no-install-recommends $PACKAGES
act "initramfs built" chroot "$target" update-initramfs -u -k all

act "keyfile container in the root" install -D -m 0600 "$keyfile" "$target/etc/vorlune/keyfile.luks"
act "keyfile container on the ESP" install -D -m 0600 "$keyfile" "$target/esp/vorlune/keyfile.luks"
act "boot stage in slot A" vorlune-install install --slot A --kernel "$stage_kernel" \
  --initramfs "$stage_initramfs" --boot-dir "$target/esp" --grub-dir "$target/etc/grub.d" --confirm
for dev in "${devs[@]}"; do
  act "GRUB (BIOS) on $dev" chroot "$target" grub-install --target=i386-pc --boot-directory=/esp "$dev"
done
act "GRUB (UEFI) on the ESP" chroot "$target" grub-install --target=x86_64-efi --efi-directory=/esp \
  --boot-directory=/esp --removable --no-nvram
act "GRUB configuration written" chroot "$target" grub-mkconfig -o /esp/grub/grub.cfg
act "bootfs set" vorlune-install be promote "$pool/ROOT/$be" --pool "$pool" --confirm

for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
  act "${mounts[i]} unmounted" umount -R "${mounts[i]}"
  unset 'mounts[i]'
done
act "pool exported" zpool export "$pool"
pool_made=0
for ((i = ${#mappings[@]} - 1; i >= 0; i--)); do
  act "${mappings[i]} closed" cryptsetup close "${mappings[i]}"
  unset 'mappings[i]'
done
act "ESP array stopped" mdadm --stop "$esp_array"
array_made=0

if ((confirm)); then
  echo "installed: Debian $suite in $pool/ROOT/$be on ${devs[*]}"
else
  echo
  echo "Dry run: nothing was changed. Pass --confirm to install."
fi
