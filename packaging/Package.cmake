# The Debian package's settings, read when the tree is configured with a key;
# packaging/CPackOptions.cmake is read later, by cpack itself, while it makes
# the package.
#   cmake --build build --target package   kelvoupdater_VERSION_ARCH.deb

# A package carries the host and the key that this tree was configured with;
# packaging/CPackOptions.cmake warns when that key is the test-only one.
file(READ ${PROJECT_SOURCE_DIR}/tests/test-only-public-key.pem kelvo_test_key)
file(READ "${KELVO_UPDATE_KEY}" kelvo_build_key)
if(kelvo_build_key STREQUAL kelvo_test_key)
  set(CPACK_KELVO_TEST_KEY ON)
else()
  set(CPACK_KELVO_TEST_KEY OFF)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/packaging/CPackOptions.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${KELVO_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kelvo developers")
set(CPACK_PACKAGE_CONTACT "${KELVO_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "signed updates for an installed copy of Kelvo's files")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps reads the libraries that the binaries link (libcurl, libssl,
# zlib, and libisal in a build with ISA-L's inflate) and writes the Depends
# line with the versions they need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# CPack puts the summary on the Description line; this is the long text below it.
# The description says how this build reaches the server and what it trusts.
if(KELVO_UPDATE_SCHEME STREQUAL "https")
  set(kelvo_transport "verified HTTPS")
else()
  set(kelvo_transport "plain HTTP")
endif()
set(kelvo_manifest_note "")
if(KELVO_MANIFEST_SIGNATURE)
  set(kelvo_manifest_note "\nIt reads the manifest only when the release key signed it and the signature
is current.")
endif()
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"KelvoUpdater, run in the folder of an installed copy of Kelvo, downloads the
update server's manifest over ${kelvo_transport}, and replaces each installed file
whose SHA-1 digest differs with the current release, but only after the
release's RSA signature has been verified with the key built into the program.
It never installs files that are not there already.
.
This build talks to the update server ${KELVO_UPDATE_HOST}.${kelvo_manifest_note} The package also
holds kelvo-publish, which makes keys and signs and checks published releases,
and example systemd units for unattended runs.")
include(CPack)
