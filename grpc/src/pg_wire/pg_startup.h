#pragma once
// The PostgreSQL step of the server's start-up: reads BRIVAK_PG_PASSWORD, checks the
// at-rest key when a data directory is given, chooses the executor and starts the
// listener on the runtime. Log lines go to the start-up's target (brivak_grpc_server).
// Thread safety: called once, by the start-up routine.

#include <string>

#include "core/src/result.h"
#include "grpc/src/cli_args.h"
#include "grpc/src/runtime.h"
#include "grpc/src/security/secrets_provider.h"

namespace brivak::grpc::pg_wire {

// The password clients must send: the value of BRIVAK_PG_PASSWORD when it is set, valid
// UTF-8 and not empty.
std::optional<std::string> pg_password_from_env(const EnvLookup& env);

// With --pg-port 0: INFO "PG wire protocol disabled" and nothing else is read. Otherwise
// parses the listen address (its error text ends start-up), reads the password, and
// without --pg-data-dir starts the listener with the echo executor. With --pg-data-dir it
// first warns when the database would be writable without a password on a host other than
// "127.0.0.1", refuses to start (the returned text) when an "encryption-key" secret is
// present but is not Base64 of exactly 32 bytes, opens the store in the directory (with
// at-rest encryption when the key is there; "failed to open PG SQL database at '{}': {}"
// ends start-up) and serves it with the database executor.
// The listener binds inside its own task: this returns without waiting for it.
Status<std::string> start_pg_front_end(const Args& args, Runtime& runtime, SecretsProvider& secrets,
                                       const EnvLookup& env = process_env);

}  // namespace brivak::grpc::pg_wire
