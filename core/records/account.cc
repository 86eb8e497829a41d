/*
 * Defines the account records' codecs from their field lists; the certificate helper moves the
 * caller's buffer through a writer, keeping its prefix.
 */
#include "core/records/account.h"

namespace orv::records {

ORV_FIELD_CODEC(AuthChallenge)
ORV_FIELD_CODEC(DeviceCert)

void encode_device_cert_body(const DeviceCert& cert, Bytes& out) {
  CompactWriter w(std::move(out));
  cert.encode(w);
  out = std::move(w).take();
}

ORV_FIELD_CODEC(KeyBackup)
ORV_FIELD_CODEC(Registration)
ORV_FIELD_CODEC(AccountCreation)
ORV_FIELD_CODEC(PasswordReset)

}  // namespace orv::records
