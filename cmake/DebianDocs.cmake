# The two files that every Debian package carries in /usr/share/doc/PACKAGE/
# and that are made here from the tree, so that they never disagree with it.

# The copyright file in Debian's machine-readable format, made from LICENSE:
# its "Copyright (c) ..." line gives the Copyright field and the text after it
# becomes the Expat licence text, each line indented by one blank and each
# empty line written as " .", as the format wants.
function(kelvo_debian_copyright license_file out_file)
  file(READ "${license_file}" text)
  if(NOT text MATCHES "\nCopyright \\(c\\) ([^\n]+)\n")
    message(FATAL_ERROR "${license_file} has no line 'Copyright (c) YEAR HOLDER'.")
  endif()
  set(holder "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^.*\nCopyright \\(c\\) [^\n]+\n" "" body "${text}")
  string(STRIP "${body}" body)
  string(REPLACE "\n\n" "\n.\n" body "${body}")
  string(REPLACE "\n" "\n " body "${body}")
  file(CONFIGURE OUTPUT "${out_file}" CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${holder}
License: Expat
 ${body}
" @ONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${license_file}")
endfunction()

# The changelog is in the form of debian/changelog, newest entry first; its
# first line must name the version in project(), which stays the one place
# that says what the version is. A version raised without an entry stops the
# configure step, rather than giving a package whose changelog is a version old.
function(kelvo_check_changelog changelog_file package version)
  file(STRINGS "${changelog_file}" first LIMIT_COUNT 1)
  if(NOT first MATCHES "^${package} \\(([^)]+)\\) ")
    message(FATAL_ERROR "${changelog_file}: the first line is not '${package} (VERSION) ...'.")
  endif()
  if(NOT CMAKE_MATCH_1 STREQUAL version)
    message(FATAL_ERROR "${changelog_file}: the newest entry is for ${CMAKE_MATCH_1}, but the "
                        "project's version is ${version}; add an entry for ${version} at the top.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${changelog_file}")
endfunction()
