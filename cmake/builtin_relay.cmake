# The built-in relay: the one relay this build accepts, a trust anchor that
# host and page both take from here. Whoever builds a release names it:
#   -DORVANE_BUILTIN_RELAY_URL=https://relay.example -DORVANE_BUILTIN_RELAY_ID=<64 hex digits>
# Without a URL the build is a development build pinned to the project's test
# relay on this computer: configure makes the relay's key once, as
# <build>/dev-relay/relay.key (the test relay's key file: a raw 32-byte
# Ed25519 seed), and pins http://127.0.0.1:${ORVANE_DEV_RELAY_PORT} with its
# public key. No key is ever written into the sources.
#
# Sets ORV_BUILTIN_RELAY_URL, ORV_BUILTIN_RELAY_ID (lower case) and
# ORV_BUILTIN_RELAY_FINGERPRINT, and, for a development pin,
# ORV_DEV_RELAY_KEY (the key file) and ORV_DEV_RELAY_PORT.
set(ORVANE_BUILTIN_RELAY_URL "" CACHE STRING "Origin of the relay this build accepts (empty: the local test relay)")
set(ORVANE_BUILTIN_RELAY_ID "" CACHE STRING "The built-in relay's public key, 64 hex digits")
# scripts/run's window and the tests' windows talk to test relays of their
# own, so that both can run at once. The tests' port lies below the range
# the kernel draws ephemeral ports from (32768-60999 by default): while the
# tests run, hundreds of others bind port 0 or open connections, and one of
# them can be handed any port in that range for as long as it runs.
if(ORVANE_TESTS)
  set(orv_dev_port_default 27110)
else()
  set(orv_dev_port_default 47100)
endif()
set(ORVANE_DEV_RELAY_PORT ${orv_dev_port_default} CACHE STRING "Loopback port of the test relay a development build is pinned to")

unset(ORV_DEV_RELAY_KEY)
unset(ORV_DEV_RELAY_PORT)
if(ORVANE_BUILTIN_RELAY_URL)
  set(orv_https_origin "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  set(orv_loopback_origin "^http://(localhost|127\\.[0-9]+\\.[0-9]+\\.[0-9]+|\\[::1\\])(:[0-9]+)?$")
  if(NOT ORVANE_BUILTIN_RELAY_URL MATCHES "${orv_https_origin}" AND
     NOT ORVANE_BUILTIN_RELAY_URL MATCHES "${orv_loopback_origin}")
    message(FATAL_ERROR "ORVANE_BUILTIN_RELAY_URL must be an https origin (no path, no final /), "
                        "or an http origin on this computer")
  endif()
  set(orv_relay_id "${ORVANE_BUILTIN_RELAY_ID}")
  set(ORV_BUILTIN_RELAY_URL "${ORVANE_BUILTIN_RELAY_URL}")
else()
  if(ORVANE_BUILTIN_RELAY_ID)
    message(FATAL_ERROR "ORVANE_BUILTIN_RELAY_ID is given without ORVANE_BUILTIN_RELAY_URL")
  endif()
  if(NOT ORVANE_DEV_RELAY_PORT MATCHES "^[0-9]+$" OR ORVANE_DEV_RELAY_PORT LESS 1 OR ORVANE_DEV_RELAY_PORT GREATER 65535)
    message(FATAL_ERROR "ORVANE_DEV_RELAY_PORT must be a port number")
  endif()
  find_program(ORV_OPENSSL openssl)
  if(NOT ORV_OPENSSL)
    message(FATAL_ERROR "openssl is needed to make the development relay's key (scripts/setup installs it)")
  endif()
  set(orv_dev_dir ${PROJECT_BINARY_DIR}/dev-relay)
  set(ORV_DEV_RELAY_KEY ${orv_dev_dir}/relay.key)
  set(ORV_DEV_RELAY_PORT ${ORVANE_DEV_RELAY_PORT})
  file(MAKE_DIRECTORY ${orv_dev_dir})
  # An Ed25519 private key in PKCS#8 DER ends with its 32-byte seed; the
  # relay's key file is that seed alone. Made once: a kept key keeps the
  # accounts made against the local relay usable.
  if(NOT EXISTS ${ORV_DEV_RELAY_KEY})
    execute_process(
      COMMAND sh -c "umask 077 && '${ORV_OPENSSL}' genpkey -algorithm ed25519 -outform DER | tail -c 32 > relay.key.new && mv relay.key.new relay.key"
      WORKING_DIRECTORY ${orv_dev_dir}
      RESULT_VARIABLE orv_made)
    if(NOT orv_made EQUAL 0)
      message(FATAL_ERROR "could not make ${ORV_DEV_RELAY_KEY}")
    endif()
  endif()
  file(SIZE ${ORV_DEV_RELAY_KEY} orv_key_size)
  if(NOT orv_key_size EQUAL 32)
    message(FATAL_ERROR "${ORV_DEV_RELAY_KEY} must hold 32 bytes; delete it to have a new one made")
  endif()
  # The public key: the seed behind the fixed PKCS#8 header, through openssl;
  # a public key in DER likewise ends with its 32 bytes.
  execute_process(
    COMMAND sh -c "{ printf '\\060\\056\\002\\001\\000\\060\\005\\006\\003\\053\\145\\160\\004\\042\\004\\040'; cat relay.key; } | '${ORV_OPENSSL}' pkey -inform DER -pubout -outform DER | tail -c 32 > relay.pub.der"
    WORKING_DIRECTORY ${orv_dev_dir}
    RESULT_VARIABLE orv_derived)
  if(NOT orv_derived EQUAL 0)
    message(FATAL_ERROR "could not read the public key of ${ORV_DEV_RELAY_KEY}")
  endif()
  file(READ ${orv_dev_dir}/relay.pub.der orv_relay_id HEX)
  file(REMOVE ${orv_dev_dir}/relay.pub.der)
  set(ORV_BUILTIN_RELAY_URL "http://127.0.0.1:${ORVANE_DEV_RELAY_PORT}")
endif()

string(LENGTH "${orv_relay_id}" orv_relay_id_length)
if(NOT orv_relay_id_length EQUAL 64 OR NOT orv_relay_id MATCHES "^[0-9a-fA-F]+$")
  message(FATAL_ERROR "ORVANE_BUILTIN_RELAY_ID must be 64 hex digits")
endif()
string(TOLOWER "${orv_relay_id}" ORV_BUILTIN_RELAY_ID)
string(SUBSTRING "${ORV_BUILTIN_RELAY_ID}" 0 16 ORV_BUILTIN_RELAY_FINGERPRINT)
