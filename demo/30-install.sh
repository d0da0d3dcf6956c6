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
show install "${src[@]}" --slot inactive --version-tag demo-1
show install "${src[@]}" --slot inactive --version-tag demo-1 --confirm
show vorlune list --boot-dir "$boot"
show vorlune promote B --boot-dir "$boot"
show vorlune promote B --boot-dir "$boot" --confirm
show --json vorlune list --boot-dir "$boot"
show vorlune rollback --boot-dir "$boot"
show vorlune rollback --boot-dir "$boot" --confirm
show vorlune list --boot-dir "$boot"
