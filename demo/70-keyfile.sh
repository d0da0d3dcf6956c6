# keyfile: the destructive subcommands as dry runs. Passphrases are piped on
# standard input, one line per prompt. The container is a plain file under
# $SCRATCH (a dry run only checks that it exists); no disk is touched.
printf 'placeholder\n' > "$SCRATCH/keyfile.luks"
show keyfile --help
printf 'keyfile-pass\nexisting-disk-pass\n' | show keyfile enroll /dev/nvme0n1p3 --keyfile "$SCRATCH/keyfile.luks" --slot 3
printf 'keyfile-pass\n' | show keyfile enroll /dev/nvme1n1p3 --keyfile "$SCRATCH/keyfile.luks" --init
printf 'keyfile-pass\nexisting-disk-pass\n' | show --json keyfile enroll /dev/nvme0n1p3 --keyfile "$SCRATCH/keyfile.luks"
printf 'keyfile-pass\n' | show keyfile rotate "$SCRATCH/keyfile.luks" --disk /dev/nvme0n1p3 --disk /dev/nvme1n1p3
printf 'keyfile-pass\n' | show --json keyfile rotate "$SCRATCH/keyfile.luks" --disk /dev/nvme0n1p3
printf 'keyfile-pass\n' | show keyfile rotate "$SCRATCH/keyfile.luks"
show keyfile passwd "$SCRATCH/keyfile.luks" --slot 300
