# Writes the BIP-39 English word list (IN) as a C++ table (OUT).
# Run as: cmake -DIN=english.txt -DOUT=table.cc -P gen_bip39_words.cmake
#
# Every phrase ever shown depends on this exact list, so the file is pinned by
# its SHA-256 and checked word by word rather than trusted.
set(expected_sha256 "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda")
file(SHA256 "${IN}" actual_sha256)
if(NOT actual_sha256 STREQUAL expected_sha256)
  message(FATAL_ERROR "${IN} is not the BIP-39 English word list (SHA-256 ${actual_sha256})")
endif()

file(STRINGS "${IN}" words)
list(LENGTH words count)
if(NOT count EQUAL 2048)
  message(FATAL_ERROR "${IN} holds ${count} words, not 2048")
endif()

set(body "")
foreach(word IN LISTS words)
  if(NOT word MATCHES "^[a-z]+$")
    message(FATAL_ERROR "unexpected word in ${IN}: '${word}'")
  endif()
  string(APPEND body "    \"${word}\",\n")
endforeach()

file(WRITE "${OUT}.tmp"
"// Generated at build time from the BIP-39 English word list. Do not edit.
#include \"core/identity/internal/bip39_words.h\"

namespace orv::identity::internal {

const std::array<std::string_view, kBip39WordCount> kBip39English = {{
${body}}};

}  // namespace orv::identity::internal
")
file(RENAME "${OUT}.tmp" "${OUT}")
