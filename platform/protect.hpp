#pragma once
#include "common/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Per-user protection of passwords stored in config.json (stands in for DPAPI): AES-256-GCM with
// a 32-byte key in local_data()/"Zelvo AI Bridge"/protect.key, created on first protect() with
// mode 0600 in a 0700 folder. Protected form: "enc:v1:" + Base64(nonce[12] | ciphertext | tag[16]).

// Encrypts `plain`; creates the key when there is none yet.
[[nodiscard]] Result<std::string> protect_secret(std::string_view plain);

// The plain text of a protected value, or nothing when `stored` is not one that decodes and
// authenticates with this user's key. Never creates the key or anything else.
std::optional<std::string> unprotect_secret(std::string_view stored);

// True when `stored` carries the protected-form prefix.
bool looks_protected(std::string_view stored);

} // namespace platform
