# The Debian packages' settings, read when the tree is configured with a key;
# packaging/CPackOptions.cmake is read later, by cpack itself, while it makes
# the packages.
#   cmake --build build --target package   kelvoupdater_VERSION_ARCH.deb
#                                          kelvo-publish_VERSION_ARCH.deb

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
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KELVO_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Both packages come from the one tree, whose changelog names kelvoupdater.
set(CPACK_DEBIAN_PACKAGE_SOURCE ${KELVO_PACKAGE})
# dpkg-shlibdeps reads the libraries that the binaries link (libcurl, libssl,
# zlib, and libisal in a build with ISA-L's inflate) and writes the Depends
# line with the versions they need.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Maintainer scripts 0755, as dpkg and lintian want them.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# One package per install component: the machines that are updated install
# kelvoupdater, and only the publishers kelvo-publish.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL updater publish)
set(CPACK_DEBIAN_UPDATER_PACKAGE_NAME ${KELVO_PACKAGE})
set(CPACK_DEBIAN_PUBLISH_PACKAGE_NAME ${KELVO_PUBLISH_PACKAGE})
# Up to 0.0.6 kelvoupdater held the publisher too; its files pass to kelvo-publish.
set(CPACK_DEBIAN_PUBLISH_PACKAGE_REPLACES "${KELVO_PACKAGE} (<= 0.0.6)")
# The units' links go with the package, and its state with a purge
# (packaging/kelvoupdater/).
set(CPACK_DEBIAN_UPDATER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/kelvoupdater/postinst
    ${PROJECT_SOURCE_DIR}/packaging/kelvoupdater/prerm
    ${PROJECT_SOURCE_DIR}/packaging/kelvoupdater/postrm)

# The descriptions say how this build reaches the server and what it trusts.
# The host name is the administrator's, of any length, so the paragraphs are
# filled here into lines that fit the 80 columns of a control file, the blank
# that starts each line included.
if(KELVO_UPDATE_SCHEME STREQUAL "https")
  set(kelvo_transport "verified HTTPS")
else()
  set(kelvo_transport "plain HTTP")
endif()
set(kelvo_mirror_note "")
if(NOT KELVO_UPDATE_MIRRORS STREQUAL "")
  string(REGEX REPLACE "[,;] *" ", " kelvo_mirrors_shown "${KELVO_UPDATE_MIRRORS}")
  set(kelvo_mirror_note " and, where a transfer fails, to its mirrors ${kelvo_mirrors_shown}")
endif()
set(kelvo_manifest_note "")
if(KELVO_MANIFEST_SIGNATURE)
  set(kelvo_manifest_note " It reads the manifest only when the release key signed it and the
signature is current.")
endif()

# Sets OUT to the PARAGRAPHs, each filled into lines of at most WIDTH
# characters by breaking between words (a longer word has a line of its own),
# with an empty line between paragraphs. Each paragraph is read as the one
# argument it was (ARGVn), and its semicolons stand in for a moment as a
# character that no text holds, so that CMake does not split it there.
function(kelvo_fill_paragraphs out width)
  string(ASCII 1 stand_in)
  set(text "")
  math(EXPR last "${ARGC} - 1")
  foreach(index RANGE 2 ${last})
    string(REPLACE ";" "${stand_in}" paragraph "${ARGV${index}}")
    string(REGEX MATCHALL "[^ \n]+" words "${paragraph}")
    set(line "")
    foreach(word IN LISTS words)
      string(LENGTH "${line} ${word}" length)
      if(line STREQUAL "")
        set(line "${word}")
      elseif(length GREATER width)
        string(APPEND text "${line}\n")
        set(line "${word}")
      else()
        string(APPEND line " ${word}")
      endif()
    endforeach()
    string(APPEND text "${line}\n\n")
  endforeach()
  string(STRIP "${text}" text)
  string(REPLACE "${stand_in}" ";" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The first line is the summary, which CPack puts on the Description line.
kelvo_fill_paragraphs(kelvo_updater_text 79
"KelvoUpdater, run in the folder of an installed copy of Kelvo, downloads the
update server's manifest over ${kelvo_transport}, and replaces each installed file
whose SHA-1 digest differs with the current release, but only after the
release's RSA signature has been verified with the key built into the program.
It never installs files that are not there already."
"This build talks to the update server ${KELVO_UPDATE_HOST}${kelvo_mirror_note}.${kelvo_manifest_note}
The package also holds the systemd units kelvoupdater@.service and
kelvoupdater@.timer for a daily unattended run in each install folder that a
timer is enabled for. The publisher's tool is the package kelvo-publish.")
set(CPACK_DEBIAN_UPDATER_DESCRIPTION
    "signed updates for an installed copy of Kelvo's files\n${kelvo_updater_text}")
kelvo_fill_paragraphs(kelvo_publish_text 79
"kelvo-publish is the publisher's side of KelvoUpdater: it makes the RSA key
pair, builds the folder that the update server publishes (the gzip-compressed
releases, their signatures, the manifest and deltas between releases), signs
the manifest and checks a published folder the way the updater reads it."
"This build checks a folder against the key built into the updater for the
update server ${KELVO_UPDATE_HOST} unless it is given another key. Only the
machines that publish need it; those that are updated need kelvoupdater alone.")
set(CPACK_DEBIAN_PUBLISH_DESCRIPTION
    "makes and checks the signed releases that KelvoUpdater installs\n${kelvo_publish_text}")
include(CPack)
