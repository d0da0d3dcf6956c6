# vmlab: zfs
# `upgrade` on real OpenZFS, in one boot: a pool on one disk, a boot
# environment holding a copy of the guest's root, and vorlune-install run
# from inside it (chroot, so that the environment is the root it sees).
# Stub package managers write markers; the checks read the real pool, the
# marker file on a stand-in ESP and /proc/self/mountinfo.
d=$LAB_WORK
lab_image "$d/u1.img" 1536M
lab_boot upgrade "$LAB_DIR/scenarios/09-upgrade.guest.sh" --cpio "$LAB_CACHE/zfs.cpio" --timeout 480 \
  --append "sysctl.kernel.hung_task_timeout_secs=15" -- "virtio:ZU-1:$d/u1.img"
rc=$?
lab_show upgrade
rm -f "$d/u1.img"
exit "$rc"
