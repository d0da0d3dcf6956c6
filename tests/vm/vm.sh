# Host-side helpers of the VM lab (sourced by lab.sh and by each scenario).
# Expects LAB_DIR (this directory), LAB_CACHE (kernel and base initramfs),
# LAB_BIN (the built vorlune-install) and LAB_WORK (the scenario's own temp
# directory, removed afterwards).
#
# Accelerator: VMLAB_ACCEL=tcg (default; software emulation) or kvm.
# vCPUs per guest: VMLAB_SMP (default 1: two guests run side by side).

LAB_ACCEL=${VMLAB_ACCEL:-tcg}
LAB_SMP=${VMLAB_SMP:-1}

# lab_log MESSAGE: one progress line, prefixed with the scenario's name.
lab_log() { echo "[${LAB_SCENARIO:-lab}] $*"; }

# lab_image FILE SIZE: creates a sparse raw disk image.
lab_image() { rm -f "$1"; truncate -s "$2" "$1"; }

# lab_payload DIR GUEST_SCRIPT [HOSTFILE:GUESTPATH]...: builds the payload
# archive (the binary with its libraries, the guest helpers, the scenario
# script and extra files) and prints its path.
lab_payload() {
  local name=$1 script=$2; shift 2
  local root=$LAB_WORK/$name.payload
  rm -rf "$root" && mkdir -p "$root/lab/bin"
  strip -s -o "$root/lab/bin/vorlune-install" "$LAB_BIN" 2>/dev/null ||
    cp "$LAB_BIN" "$root/lab/bin/vorlune-install"
  local lib d
  for lib in $(ldd "$LAB_BIN" | grep -o '/[^ ]*'); do
    case "$lib" in /lib/* | /lib64/*) d=$root/usr$lib ;; *) d=$root$lib ;; esac
    mkdir -p "$(dirname "$d")"
    cp -L "$lib" "$d"
  done
  cp "$LAB_DIR/guest/lib.sh" "$root/lab/lib.sh"
  install -m 0755 "$script" "$root/lab/scenario.sh"
  local pair
  for pair in "$@"; do
    mkdir -p "$root$(dirname "${pair#*:}")"
    cp -L "${pair%%:*}" "$root${pair#*:}"
  done
  # Only regular files and directories: the base image owns /usr/lib etc.
  (cd "$root" && find . -mindepth 1 \( -type f -o -type d \) | LC_ALL=C sort |
    cpio -o -H newc --quiet -R 0:0) >"$LAB_WORK/$name.payload.cpio"
  rm -rf "$root"
  echo "$LAB_WORK/$name.payload.cpio"
}

# lab_initrd NAME GUEST_SCRIPT [HOSTFILE:GUESTPATH]...: base image plus
# payload (and the archives in lab_cpios, between the two); prints the path
# of the combined initramfs.
lab_initrd() {
  local name=$1 payload
  payload=$(lab_payload "$@") || return 1
  cat "$LAB_CACHE/base.cpio" ${lab_cpios[@]+"${lab_cpios[@]}"} "$payload" >"$LAB_WORK/$name.initrd"
  rm -f "$payload"
  echo "$LAB_WORK/$name.initrd"
}

# lab_qemu_disks SPEC...: QEMU arguments for disks given as BUS:SERIAL:FILE
# (BUS is virtio, scsi or nvme; with "-ro" appended, the disk refuses
# writes); sets the array lab_qemu_args. With
# lab_bootindex set to a number, the first lab_bootdisks disks (default: all)
# get boot indexes counting up from it: UEFI firmware connects only the disks
# it may boot from.
lab_qemu_disks() {
  lab_qemu_args=()
  local i=0 item bus serial file scsi=0 boot ro
  for item in "$@"; do
    bus=${item%%:*}; item=${item#*:}
    serial=${item%%:*}; file=${item#*:}
    boot="" ro=""
    case "$bus" in *-ro) bus=${bus%-ro}; ro=",readonly=on" ;; esac
    if [ -n "${lab_bootindex:-}" ] && [ "$i" -lt "${lab_bootdisks:-$#}" ]; then
      boot=",bootindex=$((lab_bootindex + i))"
    fi
    lab_qemu_args+=(-drive "if=none,id=d$i,file=$file,format=raw,cache=unsafe$ro")
    case "$bus" in
      virtio) lab_qemu_args+=(-device "virtio-blk-pci,drive=d$i,serial=$serial$boot") ;;
      scsi)
        if [ "$scsi" -eq 0 ]; then lab_qemu_args+=(-device virtio-scsi-pci,id=scsi0); scsi=1; fi
        lab_qemu_args+=(-device "scsi-hd,bus=scsi0.0,drive=d$i,serial=$serial$boot") ;;
      nvme) lab_qemu_args+=(-device "nvme,drive=d$i,serial=$serial$boot") ;;
      *) echo "vmlab: unknown bus $bus" >&2; return 1 ;;
    esac
    i=$((i + 1))
  done
}

# lab_qemu_base: the machine QEMU emulates, without disks or boot source.
lab_qemu_base() {
  lab_qemu=(qemu-system-x86_64 -nodefaults -no-user-config -display none -no-reboot -nic none
    -m 1024 -smp "$LAB_SMP")
  if [ "$LAB_ACCEL" = kvm ]; then
    lab_qemu+=(-accel kvm -cpu host -M pc)
  else
    lab_qemu+=(-accel tcg,thread=multi -cpu max -M pc)
  fi
}

# lab_run_qemu NAME TIMEOUT ARGS...: runs QEMU with the console in
# NAME.console; fails (and shows the console's end) on a timeout.
lab_run_qemu() {
  local name=$1 limit=$2; shift 2
  local console=$LAB_WORK/$name.console start=$SECONDS rc=0
  timeout --foreground -k 5 "$limit" "${lab_qemu[@]}" -serial "file:$console" "$@" \
    >"$LAB_WORK/$name.qemu.log" 2>&1 || rc=$?
  lab_log "$name: QEMU exited with $rc after $((SECONDS - start)) s"
  if [ "$rc" -ne 0 ]; then
    [ "$rc" -eq 124 ] && lab_log "$name: QEMU timed out after $limit s"
    sed 's/^/  qemu| /' "$LAB_WORK/$name.qemu.log" | tail -5
    tail -n 30 "$console" 2>/dev/null | sed 's/^/  console| /'
    return 1
  fi
}

# lab_results NAME IMAGE: unpacks the guest's results tar into NAME.out.
lab_results() {
  local out=$LAB_WORK/$1.out
  rm -rf "$out" && mkdir -p "$out"
  tar -xf "$2" -C "$out" 2>/dev/null || true
  [ -s "$out/status" ]
}

# The kernel's IO-APIC timer check can fail on a busy emulated machine and
# panic the guest; "no_timer_check" skips it, as for any virtual machine.
#
# lab_boot NAME GUEST_SCRIPT [options] [-- DISKSPEC...]: boots the lab kernel
# with the scenario script and the given disks, brings the results back to
# $LAB_WORK/NAME.out and returns the scenario's exit status (1 when the guest
# produced no results).
#   --file HOST:GUEST   extra file in the payload
#   --append ARGS       extra kernel command line
#   --timeout S         wall-time limit (default 240)
#   --cpio ARCHIVE      an extra archive (padded to 512 bytes) in the initramfs
#   --reboot            a reset (a reboot, or a kernel panic with panic=-1)
#                       starts the same kernel and initramfs again instead of
#                       ending QEMU
lab_boot() {
  local name=$1 script=$2; shift 2
  local files=() append="" limit=${VMLAB_TIMEOUT:-420} lab_cpios=() reboot=0
  while [ $# -gt 0 ]; do
    case "$1" in
      --reboot) reboot=1; shift ;;
      --file) files+=("$2"); shift 2 ;;
      --cpio) lab_cpios+=("$2"); shift 2 ;;
      --append) append="$append $2"; shift 2 ;;
      --timeout) limit=$2; shift 2 ;;
      --) shift; break ;;
      *) echo "lab_boot: unknown option $1" >&2; return 1 ;;
    esac
  done
  local initrd results=$LAB_WORK/$name.results.img
  initrd=$(lab_initrd "$name" "$script" "${files[@]}") || return 1
  lab_image "$results" 64M
  lab_qemu_disks "$@" "virtio:results:$results" || return 1
  lab_qemu_base
  if [ "$reboot" -eq 1 ]; then
    local arg kept=()
    for arg in "${lab_qemu[@]}"; do [ "$arg" = -no-reboot ] || kept+=("$arg"); done
    lab_qemu=("${kept[@]}")
  fi
  lab_log "$name: booting with $# disk(s): $*"
  lab_run_qemu "$name" "$limit" -kernel "$LAB_CACHE/kernel/vmlinuz" -initrd "$initrd" \
    -append "console=ttyS0 quiet panic=-1 no_timer_check cryptomgr.notests$append" "${lab_qemu_args[@]}" || return 1
  rm -f "$initrd"
  if ! lab_results "$name" "$results"; then
    lab_log "$name: the guest wrote no results"
    tail -n 30 "$LAB_WORK/$name.console" | sed 's/^/  console| /'
    return 1
  fi
  rm -f "$results"
  return "$(cat "$LAB_WORK/$name.out/status")"
}

# lab_show NAME: prints the guest's scenario log, indented.
lab_show() { sed 's/^/  | /' "$LAB_WORK/$1.out/guest.log" 2>/dev/null; }

# --- GRUB boots ---

# lab_grub_iso ISO CFG: builds a GRUB rescue ISO (BIOS and UEFI) whose
# grub.cfg is a console header, the file CFG and a footer that shows what the
# configuration decided and offers a power-off entry for the fallback.
lab_grub_iso() {
  local iso=$1 cfg=$2 root
  root=$(mktemp -d "$LAB_WORK/iso.XXXXXX")
  mkdir -p "$root/boot/grub"
  {
    cat <<'HEAD'
serial --unit=0 --speed=115200
terminal_input serial
terminal_output serial
set timeout=0
set fallback=lab-halt
insmod part_gpt
insmod fat
insmod diskfilter
insmod mdraid09
insmod mdraid1x
insmod loadenv
insmod search_fs_file
# UEFI GRUB needs a video mode to start Linux (the machine has a VGA card);
# without one it prints an error, which the checks would count as GRUB's.
if [ "$grub_platform" = efi ]; then insmod efi_gop; fi
echo "lab: grub_platform=[$grub_platform]"
echo "lab: devices:"
ls
HEAD
    cat "$cfg"
    cat <<'FOOT'
echo "lab: vlroot=[$vlroot] default=[$default] vorlune_slot=[$vorlune_slot] vorlune_try=[$vorlune_try] vorlune_try_left=[$vorlune_try_left]"
menuentry 'lab: power off' --id lab-halt {
	echo "lab: fallback entry reached"
	halt
}
FOOT
  } >"$root/boot/grub/grub.cfg"
  grub-mkrescue -o "$iso" "$root" >"$LAB_WORK/grub-mkrescue.log" 2>&1 || {
    cat "$LAB_WORK/grub-mkrescue.log"; rm -rf "$root"; return 1; }
  rm -rf "$root"
}

# lab_grub_boot NAME ISO [options] [DISKSPEC...]: boots GRUB from the ISO
# with the given disks and a results disk; the kernel GRUB starts last is
# expected to be the lab's probe image, which writes its results there and
# powers off. Returns like lab_boot.
#   --uefi          OVMF instead of SeaBIOS; every disk gets a boot index
#   --boot-disks N  with --uefi: only the first N disks get one, so that the
#                   firmware connects only those (as "fast boot" firmware
#                   connects only the disk it boots from)
#   --reboot        a reset (a kernel panic with panic=-1) starts the
#                   firmware again instead of ending QEMU
#   --timeout S     wall-time limit (default 420)
lab_grub_boot() {
  local name=$1 iso=$2; shift 2
  local results=$LAB_WORK/$name.results.img uefi=0 reboot=0 limit=${VMLAB_TIMEOUT:-420}
  local lab_bootindex="" lab_bootdisks=""
  while [ $# -gt 0 ]; do
    case "$1" in
      --uefi) uefi=1; shift ;;
      --boot-disks) lab_bootdisks=$2; shift 2 ;;
      --reboot) reboot=1; shift ;;
      --timeout) limit=$2; shift 2 ;;
      *) break ;;
    esac
  done
  lab_image "$results" 64M
  [ "$uefi" -eq 1 ] && lab_bootindex=2
  lab_qemu_disks "$@" "virtio:results:$results" || return 1
  lab_qemu_base
  if [ "$reboot" -eq 1 ]; then
    local arg kept=()
    for arg in "${lab_qemu[@]}"; do [ "$arg" = -no-reboot ] || kept+=("$arg"); done
    lab_qemu=("${kept[@]}")
  fi
  if [ "$uefi" -eq 1 ]; then
    cp /usr/share/OVMF/OVMF_VARS_4M.fd "$LAB_WORK/$name.vars.fd" || return 1
    lab_qemu+=(-drive "if=pflash,format=raw,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd"
      -drive "if=pflash,format=raw,file=$LAB_WORK/$name.vars.fd" -device VGA)
  fi
  lab_log "$name: booting GRUB ($([ "$uefi" -eq 1 ] && echo UEFI || echo BIOS)) with $# disk(s): $*"
  lab_run_qemu "$name" "$limit" -drive "if=none,id=cd,file=$iso,format=raw,media=cdrom,readonly=on" \
    -device ide-cd,drive=cd,bootindex=1 "${lab_qemu_args[@]}" || return 1
  grep -ao 'lab: .*\|error: .*' "$LAB_WORK/$name.console" | tr -d '\r' | sed 's/^/  grub| /'
  if ! lab_results "$name" "$results"; then
    lab_log "$name: the guest wrote no results"
    tail -n 30 "$LAB_WORK/$name.console" | sed 's/^/  console| /'
    return 1
  fi
  rm -f "$results"
  return "$(cat "$LAB_WORK/$name.out/status")"
}

# lab_probe_initrd FILE: copies the small image GRUB boots in the trial
# scenarios (it records the kernel command line as its result) to FILE.
lab_probe_initrd() { cp "$LAB_CACHE/probe.img" "$1"; }

# lab_panic_initrd FILE: writes an initramfs without an init to FILE: a
# kernel started with it cannot mount a root file system and panics.
lab_panic_initrd() {
  local root
  root=$(mktemp -d "$LAB_WORK/panic.XXXXXX")
  : >"$root/no-init-here"
  (cd "$root" && echo no-init-here | cpio -o -H newc --quiet -R 0:0) | gzip -9 >"$1"
  rm -rf "$root"
}

# lab_decoy IMAGE BLOCKFILE: creates a small GPT disk image whose one FAT
# partition (at 1 MiB, a file system of its own) holds a complete slot tree
# with BLOCKFILE as /vorlune/vorlune.env, like an old disk or a USB stick
# would. Its slots hold no kernel: GRUB fails loudly if it boots one.
lab_decoy() {
  local junk
  junk=$(mktemp "$LAB_WORK/junk.XXXXXX")
  echo "not a kernel" >"$junk"
  lab_image "$1" 64M
  sgdisk -n1:1M:+32M -t1:0700 "$1" >/dev/null &&
    mkfs.vfat -n DECOY --offset 2048 "$1" 32768 >/dev/null 2>&1 &&
    MTOOLS_SKIP_CHECK=1 mmd -i "$1@@1048576" ::/vorlune ::/vorlune/A ::/vorlune/B &&
    MTOOLS_SKIP_CHECK=1 mcopy -i "$1@@1048576" "$2" ::/vorlune/vorlune.env &&
    for f in A/vmlinuz A/initramfs.img B/vmlinuz B/initramfs.img; do
      MTOOLS_SKIP_CHECK=1 mcopy -i "$1@@1048576" "$junk" "::/vorlune/$f" || return 1
    done
  local rc=$?
  rm -f "$junk"
  return "$rc"
}

# lab_copy_decoy IMAGE SOURCE OFFSET MIB: creates a GPT disk image whose one
# partition (at 1 MiB, MIB MiB long) is a byte copy of the MIB MiB at byte
# OFFSET of SOURCE: a `dd` copy of an ESP partition left attached, with the
# same file system UUID (and, for an md member copied whole into a partition
# of its size, the same md superblock) but a partition UUID of its own.
lab_copy_decoy() {
  lab_image "$1" "$(($4 + 2))M"
  sgdisk -n1:1M:+"$4"M -t1:EF00 "$1" >/dev/null &&
    dd if="$2" of="$1" bs=1M iflag=skip_bytes skip="$3" seek=1 count="$4" conv=notrunc,sparse \
      status=none
}

# lab_block IMAGE OFFSET: prints the whole GRUB environment block file
# /vorlune/vorlune.env of the FAT file system at byte OFFSET of IMAGE.
lab_block() { MTOOLS_SKIP_CHECK=1 mtype -i "$1@@$2" ::/vorlune/vorlune.env; }

# lab_booted_slots NAME: the slots whose menu entries GRUB started during the
# QEMU run NAME, in order, separated by spaces ("B A": the trial, then the
# known-good slot after a reset).
lab_booted_slots() {
  grep -ao "Loading vorlune (slot [AB])" "$LAB_WORK/$1.console" | sed 's/.*slot \([AB]\).*/\1/' | tr '\n' ' ' |
    sed 's/ $//'
}

# lab_grub_errors NAME: GRUB's error lines on the console of the run NAME.
lab_grub_errors() { grep -ao 'error: .*' "$LAB_WORK/$1.console" | tr -d '\r'; }

# lab_env IMAGE OFFSET: prints the GRUB environment block file
# /vorlune/vorlune.env of the FAT file system at byte OFFSET of IMAGE,
# without its padding.
lab_env() { lab_block "$1" "$2" | grep -av '^#'; }

# --- host-side checks (same output as the guest's) ---
lab_host_failures=0
lab_host_checks=0
host_ok() { lab_host_checks=$((lab_host_checks + 1)); echo "ok   - $*"; }
host_fail() { lab_host_checks=$((lab_host_checks + 1)); lab_host_failures=$((lab_host_failures + 1)); echo "FAIL - $*"; }
# host_check DESCRIPTION COMMAND...: passes when the command exits 0.
host_check() {
  local desc=$1; shift
  if "$@"; then host_ok "$desc"; else host_fail "$desc (exit $?: $*)"; fi
}
# host_check_eq DESCRIPTION EXPECTED ACTUAL
host_check_eq() { if [ "$2" = "$3" ]; then host_ok "$1"; else host_fail "$1: expected [$2], got [$3]"; fi; }
# host_check_contains DESCRIPTION NEEDLE HAYSTACK
host_check_contains() {
  case "$3" in *"$2"*) host_ok "$1" ;; *) host_fail "$1: [$2] not in [$3]" ;; esac
}
# host_check_lacks DESCRIPTION NEEDLE HAYSTACK
host_check_lacks() {
  case "$3" in *"$2"*) host_fail "$1: [$2] found in [$3]" ;; *) host_ok "$1" ;; esac
}
# host_done: the scenario's exit status from the host-side checks.
host_done() {
  echo "host checks: $lab_host_checks, failures: $lab_host_failures"
  [ "$lab_host_failures" -eq 0 ] && [ "$lab_host_checks" -gt 0 ]
}
