# Configure-time checks of the settings that the updater compiles in: the
# update server's host and scheme, the certificate authorities of an https
# build, and the public key that verifies releases.

# The host goes into a C string and into every address, so it may hold only
# what a host name, an IPv4 or bracketed IPv6 address and a port can.
# A mirror is held to the same rule; ARGV1 then names its setting.
function(kelvo_check_host host)
  set(setting KELVO_UPDATE_HOST)
  if(ARGC GREATER 1)
    set(setting "${ARGV1}")
  endif()
  if(NOT host MATCHES "^[]A-Za-z0-9.:_[-]+$")
    message(FATAL_ERROR
      "${setting}='${host}' is not a host name with an optional :port.")
  endif()
endfunction()

# A file that the setting names, to be read with the openssl command: it must
# exist (hint says how to make one), and configuring again follows its changes.
function(kelvo_take_file setting file hint)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "${setting}: no file '${file}'.\n" ${hint})
  endif()
  find_program(KELVO_OPENSSL openssl)
  if(NOT KELVO_OPENSSL)
    message(FATAL_ERROR "The openssl command is needed to check ${setting}.")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
endfunction()

# The scheme is http or https; a CA bundle is only of use to https, and is
# embedded as `kUpdateCa` in a generated header: the bundle's bytes as they are,
# after the openssl command has read a certificate from it.
function(kelvo_check_transport scheme ca_file out_file)
  if(NOT scheme STREQUAL "http" AND NOT scheme STREQUAL "https")
    message(FATAL_ERROR "KELVO_UPDATE_SCHEME='${scheme}' is neither http nor https.")
  endif()
  if(ca_file STREQUAL "")
    return()
  endif()
  if(NOT scheme STREQUAL "https")
    message(FATAL_ERROR "KELVO_UPDATE_CA is only used with -DKELVO_UPDATE_SCHEME=https.")
  endif()
  kelvo_take_file(KELVO_UPDATE_CA "${ca_file}" "")
  execute_process(
    COMMAND "${KELVO_OPENSSL}" x509 -in "${ca_file}" -noout
    RESULT_VARIABLE parse_failed OUTPUT_QUIET ERROR_QUIET)
  if(parse_failed)
    message(FATAL_ERROR "KELVO_UPDATE_CA: '${ca_file}' holds no certificate in PEM form "
                        "(BEGIN CERTIFICATE).")
  endif()
  file(READ "${ca_file}" bytes HEX)
  string(REGEX REPLACE "(..)" "0x\\1," bytes "${bytes}")
  file(CONFIGURE OUTPUT "${out_file}" CONTENT
"// Generated at configure time from the KELVO_UPDATE_CA file; do not edit.
// The PEM bundle's bytes and a terminating zero, which the library is not given.
constexpr unsigned char kUpdateCa[] = {@bytes@ 0};
" @ONLY)
endfunction()

# Embeds the key as `updateKey`: the standard PEM form of a 2048-bit RSA
# public key, 451 characters in 9 lines, stored with its terminating zero.
function(kelvo_embed_update_key key_file out_file)
  set(how "Make a key pair with:\n"
          "  openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out private.pem\n"
          "  openssl pkey -in private.pem -pubout -out public.pem\n"
          "(or `kelvo-publish keygen private.pem public.pem`, which a tree configured without\n"
          "a key builds), keep private.pem with the publisher, and pass the public half:\n"
          "  cmake -DKELVO_UPDATE_KEY=/path/to/public.pem")
  kelvo_take_file(KELVO_UPDATE_KEY "${key_file}" "${how}")

  # Parse it as an RSA public key and print it back in the standard form; a
  # private key, a certificate or another key type fails here.
  execute_process(
    COMMAND "${KELVO_OPENSSL}" rsa -pubin -in "${key_file}" -noout -text
    RESULT_VARIABLE parse_failed OUTPUT_VARIABLE details ERROR_QUIET)
  execute_process(
    COMMAND "${KELVO_OPENSSL}" pkey -pubin -in "${key_file}" -pubout
    RESULT_VARIABLE export_failed OUTPUT_VARIABLE canonical ERROR_QUIET)
  if(parse_failed OR export_failed)
    message(FATAL_ERROR "KELVO_UPDATE_KEY: '${key_file}' is not an RSA public key in PEM "
                        "form (BEGIN PUBLIC KEY).\n" ${how})
  endif()
  if(NOT details MATCHES "Public-Key: \\(2048 bit\\)")
    message(FATAL_ERROR "KELVO_UPDATE_KEY: '${key_file}' is not a 2048-bit RSA key.\n" ${how})
  endif()
  file(READ "${key_file}" content)
  string(LENGTH "${content}" length)
  if(NOT content STREQUAL canonical OR NOT length EQUAL 451)
    message(FATAL_ERROR "KELVO_UPDATE_KEY: '${key_file}' is not in the standard PEM form "
                        "(451 characters in 9 lines); write it with\n"
                        "  openssl pkey -pubin -in '${key_file}' -pubout -out public.pem")
  endif()

  string(REPLACE "\n" "\\n\"\n    \"" body "${content}")
  file(CONFIGURE OUTPUT "${out_file}" CONTENT
"// Generated at configure time from the KELVO_UPDATE_KEY file; do not edit.
#include \"update_key.h\"

// 451 characters and the terminating zero, all of which go to the key BIO.
const char updateKey[kUpdateKeySize] =
    \"${body}\";
" @ONLY)
endfunction()

# The mirrors, host[:port] each, separated by ";" or ",", in the order a
# transfer tries them after KELVO_UPDATE_HOST: `kMirrorHosts` and
# `kMirrorCount` in a generated source. setting names the list in messages.
function(kelvo_embed_mirrors setting mirrors out_file)
  string(REPLACE "," ";" mirrors "${mirrors}")
  set(entries "")
  set(count 0)
  foreach(mirror IN LISTS mirrors)
    string(STRIP "${mirror}" mirror)
    if(mirror STREQUAL "")
      continue()
    endif()
    kelvo_check_host("${mirror}" ${setting})
    string(APPEND entries "    \"${mirror}\",\n")
    math(EXPR count "${count} + 1")
  endforeach()
  file(CONFIGURE OUTPUT "${out_file}" CONTENT
"// Generated by CMake from ${setting}: the update server's mirrors.
#include \"transfer.h\"

const char* const kMirrorHosts[] = {
${entries}    nullptr,
};
const int kMirrorCount = ${count};
")
endfunction()
