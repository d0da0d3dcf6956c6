/* Preloaded into the C tools that `make bench` holds vorlune-install against:
 * makes at start the memory lock that vorlune-install makes before any
 * command work (every current and future page, MCL_CURRENT|MCL_FUTURE), so
 * that both pay alike for having their pages resident.
 *   cc -O2 -shared -fPIC -o mlock-preload.so mlock-preload.c
 *   /lib64/ld-linux-x86-64.so.2 --preload ./mlock-preload.so /usr/bin/lsblk ... */
#include <sys/mman.h>

__attribute__((constructor)) static void lock_all_pages(void) {
  (void)mlockall(MCL_CURRENT | MCL_FUTURE);
}
