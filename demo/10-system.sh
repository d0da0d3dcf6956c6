# Host inspection (read-only) and the two whole-system commands.
show system info
show --json system info
show system boot-mode
show system secure-boot --json
show system partition-tools

# install-os hands the process to an orchestrator script; here a stand-in in
# the scratch directory that only prints what it was given.
mkdir -p "$SCRATCH/install-os"
cat > "$SCRATCH/install-os/orchestrator.sh" <<'SCRIPT'
echo "orchestrator: $*"
SCRIPT
VORLUNE_INSTALL_OS_DIR="$SCRATCH/install-os" show install-os debian --disk sn-A --confirm
VORLUNE_INSTALL_OS_DIR="$SCRATCH/nowhere" show install-os alpine
show install-os ubuntu
show upgrade --no-reboot
