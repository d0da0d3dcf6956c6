# Guest side of the GRUB A/B scenario, first boot: a plain FAT ESP with two
# slots (A known-good, B armed for one trial, with an initramfs that makes
# its kernel panic) and a single-slot copy under /boot; the generated grub.d
# snippets become grub.cfg files.
. /lab/lib.sh || { echo "a guest-side script: it runs inside the lab guest only" >&2; exit 1; }
E=$(disk_by_serial ESP0)
K=/lab/files/vmlinuz
I=/lab/files/probe.img
P=/lab/files/panic.img
extra="quiet panic=-1 no_timer_check cryptomgr.notests vmlab.udev=0"
check "ESP partition table" sgdisk -n1:1M:+1M -t1:EF02 -c1:bios-boot -n2:0:+512M -t2:EF00 -c2:esp "$E"
udevadm settle
check "FAT32 on the ESP" mkfs.vfat -F32 -n VLESP "${E}2"
mkdir -p /mnt/esp
check "mount the ESP" mount -t vfat "${E}2" /mnt/esp

vl install --slot inactive --kernel "$K" --initramfs "$I" --boot-dir /mnt/esp --grub-dir /tmp/grub-ab \
  --cmdline "$extra" --confirm
check_eq "first A/B install exits 0" 0 "$rc"
check_contains "first install bootstraps A" "slot A is the first install — marked good" "$out"
vl install --slot inactive --promote --version-tag trial-1 --kernel "$K" --initramfs "$P" \
  --boot-dir /mnt/esp --grub-dir /tmp/grub-ab --cmdline "$extra" --confirm
check_eq "second A/B install exits 0" 0 "$rc"
check_contains "second install arms B" "trial armed — next boot tries slot B once, then reverts to A" "$out"
check "slot B holds the kernel" cmp "$K" /mnt/esp/vorlune/B/vmlinuz
check "slot B holds the initramfs" cmp "$P" /mnt/esp/vorlune/B/initramfs.img
vl vorlune list --boot-dir /mnt/esp
check_contains "list shows the armed trial" "trial: slot B (1 attempt(s) left)" "$out"
check_eq "grub-editenv reads the block" "vorlune_slot=A
vorlune_try=B
vorlune_try_left=1" "$(grub-editenv /mnt/esp/vorlune/vorlune.env list | LC_ALL=C sort)"
check_eq "the block is 1024 bytes" 1024 "$(wc -c </mnt/esp/vorlune/vorlune.env)"
check "the A/B snippet runs" sh -c 'sh /tmp/grub-ab/10_vorlune >/results/ab.cfg'
check_contains "A/B menu entry for B" "linux /vorlune/B/vmlinuz vorlune.mode=boot" "$(cat /results/ab.cfg)"

# The single-slot snippet looks for the files under /boot: the ESP's /boot
# directory stands in for the guest's /boot.
mkdir -p /mnt/esp/boot /boot
check "bind the ESP's /boot" mount --bind /mnt/esp/boot /boot
vl install --kernel "$K" --initramfs "$I" --boot-dir /boot --grub-dir /tmp/grub-single \
  --cmdline "$extra" --confirm
check_eq "single-slot install exits 0" 0 "$rc"
check "the single-slot snippet runs" sh -c 'sh /tmp/grub-single/10_vorlune >/results/single.cfg'
check_contains "single-slot menu entry" "linux /boot/vorlune-vmlinuz vorlune.mode=boot" "$(cat /results/single.cfg)"
check_contains "single-slot entry finds its file system" "search --no-floppy --file --set=root /boot/vorlune-vmlinuz" "$(cat /results/single.cfg)"
umount /boot
check "unmount the ESP" umount /mnt/esp
lab_done
