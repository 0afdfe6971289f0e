// bcrypt password hashing and the wiping of secrets from memory: the only
// calls of the password check that differ between systems.
#pragma once

#include <cstddef>
#include <string>

namespace bl {

/// A new bcrypt hash ("$2b$", the given cost, a fresh salt drawn from the
/// system) of `phrase`; empty when the system cannot make one.
std::string bcrypt_new_hash(const std::string& phrase, int cost);

/// `phrase` hashed with the salt and cost of `stored` (an existing bcrypt
/// hash), to compare with it; empty when the system refuses `stored`.
std::string bcrypt_rehash(const std::string& phrase, const std::string& stored);

/// Overwrites `size` bytes at `p` in a way the compiler may not drop.
void wipe_secret(void* p, std::size_t size);

}  // namespace bl
