# vmlab: zfs
# vmlab: debian
# `upgrade` on a real Debian root with real apt, and the environments it
# arms booted for real. The root (build-debian.sh: debootstrap minbase with
# OpenZFS's tools and the lab's packages at 1.0) goes into rpool/ROOT/debian
# of a pool that the tool's own pipeline builds (11-debian-upgrade.setup.sh).
# Every later boot runs the lab's boot stage (guest/boot-stage.sh: the
# keyfile, the crypt disks, the pool, once.next or bootfs) and then the
# root's own init, whose hook (11-debian-upgrade.root.sh) does one step of
# the journey and brings back what it saw; every check is made here:
#
#   upgrade   running debian with probe 1.0: upgrade --confirm --no-reboot
#             (apt from the local repository, chosen by os-release); the
#             clone has 2.0 and a clean dpkg, the running root and the ESP
#             are byte for byte as before (the one-shot marker aside), and
#             the running system's service was neither stopped nor started
#   once      the one-shot boot: the clone, with 2.0; the marker is spent
#   promote   the next boot: debian again, with 1.0; be promote of the clone
#   destroy   the clone by bootfs; the old environment destroyed
#   broken    probe 3.0, whose start check fails: upgrade --confirm reboots
#             into that clone, the kernel panics, and with no hand the next
#             boot is the previous environment again (fallback)
d=$LAB_WORK
deb=$(cat "$LAB_CACHE/debian.path" 2>/dev/null)
if [ -z "$deb" ] || [ ! -s "$deb/info" ]; then
  lab_log "SKIP: the lab's Debian root is not there (Debian's mirror cannot be reached from this machine)"
  exit 77
fi
lab_log "the Debian root: $(tr '\n' ',' <"$deb/info" | sed 's/,$//; s/,/, /g')"
append="sysctl.kernel.hung_task_timeout_secs=15"
printf '%s' 'lab pool passphrase' >"$d/passphrase"
disks=("virtio:DV-1:$d/v1.img" "virtio:DV-2:$d/v2.img")
lab_image "$d/v1.img" 3G
lab_image "$d/v2.img" 3G

# fact NAME KEY: the value of KEY in the facts of the step NAME of the run RUN.
fact() { sed -n "s/^$2=//p" "$LAB_WORK/$RUN.out/$1.facts" 2>/dev/null | head -1; }
# result NAME: a file of the results of the run RUN.
result() { cat "$LAB_WORK/$RUN.out/$1" 2>/dev/null; }
# journey RUN STEP...: boots the environments of the pool once or more (one
# QEMU run, rebooting as the root's init asks), doing one step per boot.
journey() {
  local run=$1 f files=()
  shift
  printf '%s\n' "$@" >"$d/$run.steps"
  printf 'CLONE=%s\n' "${clone:-}" >"$d/$run.vars"
  for f in "$deb"/repo/v2/* "$deb"/repo/v3/*; do
    files+=(--file "$f:/lab/repo/$(basename "$(dirname "$f")")/$(basename "$f")")
  done
  lab_boot "$run" "$LAB_DIR/scenarios/11-debian-upgrade.root.sh" --cpio "$LAB_CACHE/zfs.cpio" --reboot \
    --file "$d/passphrase:/lab/files/passphrase" --file "$LAB_DIR/guest/boot-stage.sh:/lab/stage" \
    --file "$LAB_DIR/scenarios/11-debian-upgrade.root.sh:/lab/hook" --file "$d/$run.steps:/lab/steps" \
    --file "$d/$run.vars:/lab/vars" "${files[@]}" --timeout "$limit" --append "$append rdinit=/lab/stage" \
    -- "${disks[@]}"
  local rc=$?
  sed 's/^/  stage| /' "$LAB_WORK/$run.out/stage.log" 2>/dev/null
  grep -a '^init: \|^hook: \|^  [>!] \|Kernel panic' "$LAB_WORK/$run.console" | tr -d '\r' | sed 's/^/  console| /'
  return "$rc"
}

lab_boot deb-setup "$LAB_DIR/scenarios/11-debian-upgrade.setup.sh" --cpio "$LAB_CACHE/zfs.cpio" --timeout 600 \
  --file "$d/passphrase:/lab/files/passphrase" --append "$append" -- "${disks[@]}" "virtio-ro:debroot:$deb/root.tar"
rc=$?
lab_show deb-setup
if [ "$rc" -ne 0 ]; then
  rm -f "$d"/v?.img
  exit "$rc"
fi

# --- upgrade: from the running debian environment ---
RUN=deb-upgrade limit=600
journey $RUN upgrade
host_check_eq "upgrade: the running root is rpool/ROOT/debian" rpool/ROOT/debian "$(fact upgrade root)"
host_check_eq "upgrade: it runs probe 1.0" 1.0 "$(fact upgrade probe)"
host_check_eq "upgrade: dpkg --audit is clean before" "" "$(fact upgrade audit)"
host_check_eq "upgrade: its service runs" alive "$(fact upgrade service)"
host_check_eq "upgrade --confirm --no-reboot exits 0" 0 "$(result upgrade.rc)"
clone=$(fact upgrade clone)
case "$clone" in
  rpool/ROOT/debian-upgrade-[0-9]*) host_ok "upgrade: the clone $clone is named after the running one" ;;
  *) host_fail "upgrade: the outcome names a clone beside debian: [$clone]" ;;
esac
host_check_contains "upgrade: apt chosen by os-release" "package manager: env DEBIAN_FRONTEND=noninteractive" \
  "$(result upgrade.out)"
host_check_eq "the clone has probe 2.0" 2.0 "$(fact upgrade clone_probe)"
host_check_eq "the clone has the service at 2.0" 2.0 "$(fact upgrade clone_service_version)"
host_check_eq "the clone's dpkg --audit is clean" "" "$(fact upgrade clone_audit)"
host_check_eq "the clone keeps the administrator's conffile" 1 "$(fact upgrade clone_conf)"
host_check_eq "the package's new conffile lies beside it" "# vorlune-lab-service 2.0" "$(fact upgrade clone_conf_dist)"
host_check_contains "the initramfs trigger ran inside the clone" "by update-initramfs -u" "$(fact upgrade clone_initrd)"
host_check "the clone's initramfs is not the running one's" \
  test "$(fact upgrade clone_initrd)" != "$(result initrd-before)"
host_check_eq "no policy-rc.d is left in the clone" absent "$(fact upgrade clone_policy_rc_d)"
host_check_eq "the running root still runs probe 1.0 (its manifest below)" 1.0 "$(fact upgrade probe)"
host_check "the running root is as before (every entry's inode, mode, owner, size, times; /boot and /etc summed)" \
  cmp -s "$LAB_WORK/$RUN.out/root-before.manifest" "$LAB_WORK/$RUN.out/root-after.manifest"
diff "$LAB_WORK/$RUN.out/root-before.manifest" "$LAB_WORK/$RUN.out/root-after.manifest" | head -20 | sed 's/^/  root| /'
host_check "the manifest covers the root" test "$(grep -c . "$LAB_WORK/$RUN.out/root-before.manifest")" -gt 5000
host_check_eq "the ESP changed by the one-shot marker alone" \
  "> $(grep -o '^[0-9a-f]*  /esp/vorlune/once.next$' "$LAB_WORK/$RUN.out/esp-after.manifest")" \
  "$(diff "$LAB_WORK/$RUN.out/esp-before.manifest" "$LAB_WORK/$RUN.out/esp-after.manifest" | grep '^[<>]')"
host_check_eq "once.next names the clone" "be=$clone" "$(fact upgrade once_after)"
host_check_eq "the running service's daemon is the one from before" "$(fact upgrade service_pid_before)" \
  "$(fact upgrade service_pid_after)"
host_check_eq "and it still runs" alive "$(fact upgrade service_after)"
host_check "the running service was neither started nor stopped (its log)" \
  cmp -s "$LAB_WORK/$RUN.out/service-before.log" "$LAB_WORK/$RUN.out/service-after.log"
host_check_contains "its log shows the start at boot (the marker works)" "start pid=$(fact upgrade service_pid_before)" \
  "$(result service-before.log)"
host_check "no start or stop of the service ran inside the clone either" \
  cmp -s "$LAB_WORK/$RUN.out/service-before.log" "$LAB_WORK/$RUN.out/upgrade.clone-service.log"
host_check_eq "nothing of the upgrade stays mounted" 0 "$(fact upgrade mounts_left)"

# --- the one-shot boot, the spent marker, promote, destroy ---
RUN=deb-boots limit=600
journey $RUN once promote destroy
host_check_eq "once: the stage boots the clone by the marker, once" \
  "boot 1: $clone by once.next (removed); bootfs rpool/ROOT/debian" "$(result stage.log | sed -n 1p)"
host_check_eq "once: the running root is the clone" "$clone" "$(fact once root)"
host_check_eq "once: with probe 2.0" 2.0 "$(fact once probe)"
host_check_eq "once: dpkg --audit is clean" "" "$(fact once audit)"
host_check_eq "once: the marker is gone" "" "$(fact once once_next)"
host_check_eq "once: bootfs unchanged" rpool/ROOT/debian "$(fact once bootfs)"
host_check_eq "spent: the next boot is debian again" "boot 2: rpool/ROOT/debian by bootfs; bootfs rpool/ROOT/debian" \
  "$(result stage.log | sed -n 2p)"
host_check_eq "spent: with probe 1.0" "rpool/ROOT/debian 1.0" "$(fact promote root) $(fact promote probe)"
host_check_eq "be promote of the clone exits 0" 0 "$(result promote.rc)"
host_check_eq "be promote: its outcome" "promoted $clone as bootfs on rpool (was rpool/ROOT/debian)" \
  "$(result promote.out)"
host_check_eq "promoted: the next boot is the clone by bootfs" "boot 3: $clone by bootfs; bootfs $clone" \
  "$(result stage.log | sed -n 3p)"
host_check_eq "promoted: with probe 2.0 and a clean dpkg" "$clone 2.0 " \
  "$(fact destroy root) $(fact destroy probe) $(fact destroy audit)"
host_check_eq "be destroy of the old environment exits 0" 0 "$(result destroy.rc)"
host_check_eq "be destroy: its outcome" "destroyed rpool/ROOT/debian" "$(result destroy.out)"
host_check_eq "the old environment is gone" "" "$(fact destroy debian_left)"

# --- a broken upgrade falls back with no hand ---
RUN=deb-broken limit=720
journey $RUN broken fallback
host_check_eq "broken: upgrade --confirm from the clone exits 0" 0 "$(result upgrade.rc)"
broken=$(fact broken broken)
host_check_eq "broken: it asked the init to reboot" reboot "$(fact broken reboot_request)"
host_check_eq "broken: the new clone has probe 3.0 and a clean dpkg" "3.0 " \
  "$(fact broken broken_probe) $(fact broken broken_audit)"
host_check_eq "broken: the stage boots the new clone once" "boot 2: $broken by once.next (removed); bootfs $clone" \
  "$(result stage.log | sed -n 2p)"
host_check "broken: its start check failed" grep -aq "init: the start check failed" "$LAB_WORK/$RUN.console"
host_check "broken: the kernel panicked (and panic=-1 reset the machine)" \
  grep -aq "Kernel panic - not syncing: Attempted to kill init" "$LAB_WORK/$RUN.console"
host_check_eq "fallback: the next boot is the previous environment by bootfs" \
  "boot 3: $clone by bootfs; bootfs $clone" "$(result stage.log | sed -n 3p)"
host_check_eq "fallback: with probe 2.0 and a clean dpkg" "$clone 2.0 " \
  "$(fact fallback root) $(fact fallback probe) $(fact fallback audit)"
host_check_eq "fallback: the marker is gone" "" "$(fact fallback once_next)"
host_check_eq "fallback: bootfs unchanged" "$clone" "$(fact fallback bootfs)"
host_check_contains "fallback: be list still shows the broken clone" "$broken " "$(result list.out)"

rm -f "$d"/v?.img
host_done
