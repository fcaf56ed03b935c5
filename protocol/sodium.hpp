#pragma once

namespace qm {

// libsodium must be set up once before its random numbers are drawn from several threads.
void ensure_sodium();

}  // namespace qm
