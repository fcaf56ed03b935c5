/*
 * Initializes libsodium on the first call and asserts that it worked.
 */
#include "protocol/sodium.hpp"

#include <sodium.h>

#include "protocol/result.hpp"

namespace qm {

void ensure_sodium() {
  // The static runs sodium_init once, even with concurrent first callers; 1 means already
  // initialized.
  static const bool ready = sodium_init() >= 0;
  QM_ASSERT(ready);
}

}  // namespace qm
