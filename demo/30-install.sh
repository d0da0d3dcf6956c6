# Boot-stage installation into a scratch boot directory: the single-slot
# layout, then A/B slots with a trial, promote and rollback. Every run that
# writes targets $SCRATCH only and finds no GRUB generator (none is asked for).
boot="$SCRATCH/boot"
grub="$SCRATCH/grub.d"
mkdir -p "$SCRATCH/build"
head -c 4096 /dev/zero > "$SCRATCH/build/vmlinuz"
head -c 8192 /dev/zero > "$SCRATCH/build/initramfs.img"
src=(--kernel "$SCRATCH/build/vmlinuz" --initramfs "$SCRATCH/build/initramfs.img"
     --boot-dir "$boot" --grub-dir "$grub")

show install "${src[@]}"
show install "${src[@]}" --memtest --confirm
show vorlune list --boot-dir "$boot"
# The A/B menu is bound to the ESP that holds the slots, which `install`
# identifies with blkid. The scratch directory is no ESP: a stand-in for blkid
# describes its file system as one.
mkdir -p "$SCRATCH/esp-tools"
printf '#!/bin/sh\nprintf "UUID=1A2B-3C4D\\nTYPE=vfat\\nPART_ENTRY_UUID=%s\\n"\n' \
  0b5c1e7a-3c2d-4e5f-8a9b-0c1d2e3f4a5b >"$SCRATCH/esp-tools/blkid"
chmod +x "$SCRATCH/esp-tools/blkid"
demo_path=$PATH
export PATH="$SCRATCH/esp-tools:$PATH"
show install "${src[@]}" --slot inactive --version-tag demo-1
show install "${src[@]}" --slot inactive --version-tag demo-1 --confirm
show vorlune list --boot-dir "$boot"
show vorlune promote B --boot-dir "$boot"
show vorlune promote B --boot-dir "$boot" --confirm
show --json vorlune list --boot-dir "$boot"
show vorlune rollback --boot-dir "$boot"
show vorlune rollback --boot-dir "$boot" --confirm
show vorlune list --boot-dir "$boot"
# Now that the directory holds slots, a single-slot install would turn them off.
show install "${src[@]}" --confirm
export PATH=$demo_path
