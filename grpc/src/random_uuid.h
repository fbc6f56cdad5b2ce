#pragma once
// Random identifiers of the agent services: UUIDs of version 4 (RFC 4122 variant) in their
// 36-character hyphenated lower-case text form, drawn from OpenSSL's generator.
// Thread safety: may be called from any thread.

#include <string>

namespace brivak::grpc {

std::string random_uuid_v4();

}  // namespace brivak::grpc
