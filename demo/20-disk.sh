# Disk inspection (read-only): the host's physical disks by serial number and
# every LUKS header on its block devices, as text and as JSON.
show disk discover
show --json disk discover
show disk scan-luks
show --json disk scan-luks
