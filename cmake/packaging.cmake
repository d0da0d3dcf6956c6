# What an administrator gets from `cmake --install` or the .deb: the program,
# its manual page, its bash completion and the install-os orchestrator.

# The bash completion is generated from the command grammar the program parses
# with, so the two cannot drift apart.
add_executable(gen_completion ${CMAKE_SOURCE_DIR}/tools/gen_completion.cpp)
target_link_libraries(gen_completion PRIVATE vorlune_cli vorlune_options)
set(VORLUNE_COMPLETION ${CMAKE_BINARY_DIR}/completion/vorlune-install)
add_custom_command(OUTPUT ${VORLUNE_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/completion
  COMMAND gen_completion ${VORLUNE_COMPLETION}
  DEPENDS gen_completion
  COMMENT "Generating the bash completion"
  VERBATIM)
add_custom_target(completion ALL DEPENDS ${VORLUNE_COMPLETION})

# The manual page is written in scdoc and rendered to roff at build time.
set(VORLUNE_MAN_SOURCE ${CMAKE_SOURCE_DIR}/man/vorlune-install.8.scd)
set(VORLUNE_MANPAGE ${CMAKE_BINARY_DIR}/man/vorlune-install.8)
find_program(SCDOC scdoc)
if(SCDOC)
  add_custom_command(OUTPUT ${VORLUNE_MANPAGE} ${VORLUNE_MANPAGE}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\" && gzip -9nc \"$2\" > \"$2.gz\""
            ${SCDOC} ${VORLUNE_MAN_SOURCE} ${VORLUNE_MANPAGE}
    DEPENDS ${VORLUNE_MAN_SOURCE}
    COMMENT "Rendering the manual page"
    VERBATIM)
  add_custom_target(manpage ALL DEPENDS ${VORLUNE_MANPAGE} ${VORLUNE_MANPAGE}.gz)
  install(FILES ${VORLUNE_MANPAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
else()
  message(WARNING "scdoc not found: the manual page is neither built nor installed "
                  "(scripts/install-deps.sh installs it)")
endif()

# Debian wants the changelog compressed, without a time stamp.
set(VORLUNE_CHANGELOG ${CMAKE_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${VORLUNE_CHANGELOG}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
  COMMAND sh -c "gzip -9nc < \"$0\" > \"$1\"" ${CMAKE_SOURCE_DIR}/packaging/changelog
          ${VORLUNE_CHANGELOG}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog
  VERBATIM)
add_custom_target(changelog ALL DEPENDS ${VORLUNE_CHANGELOG})

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(FILES ${VORLUNE_COMPLETION} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
# The install-os orchestrator, found by the program in {prefix}/share/vorlune/install-os/.
install(PROGRAMS ${CMAKE_SOURCE_DIR}/install-os/orchestrator.sh
  DESTINATION ${CMAKE_INSTALL_DATADIR}/vorlune/install-os)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${VORLUNE_CHANGELOG}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

# `cpack` builds a .deb for /usr.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vorlune-install)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "vorlune developers <vorlune@lists.vorlune.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installer and administration tool for the vorlune boot stage")
set(CPACK_PACKAGE_DESCRIPTION
  "vorlune-install prepares what the vorlune boot stage relies on: it
inspects disks, partitions pool disks into a fixed GPT layout with a
mirrored EFI system partition, plans ZFS vdev topologies, manages the
LUKS keyfile container and its enrollment into data disks, installs the
boot stage into /boot or A/B slots with GRUB menu snippets, and manages
ZFS boot environments. Commands that change disks or boot files are dry
runs unless explicitly authorised.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS ${CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# libcryptsetup and libudev are loaded on first use rather than linked, so
# dpkg-shlibdeps cannot see them; they are named here (added to what it finds).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcryptsetup12, libudev1")
# Packed relocations need a C library that knows them (glibc 2.36); the
# symbol versions dpkg-shlibdeps reads do not say so.
if(VORLUNE_LINKER_PACKS_RELOCS AND NOT VORLUNE_SANITIZE)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libc6 (>= 2.36)")
endif()
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "gdisk, mdadm, dosfstools, cryptsetup-bin, grub-common, smartmontools")
# What the install-os orchestrator runs besides those.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "debootstrap, zfsutils-linux, cryptsetup-bin, wget")
# Only the program goes into the package (not the test or generator binaries).
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};ALL;/")
include(CPack)

# Everything `cmake --install` copies, and nothing else (no test suite): what
# `make demo` builds.
add_custom_target(installable)
add_dependencies(installable vorlune-install completion changelog)
if(TARGET manpage)
  add_dependencies(installable manpage)
endif()
