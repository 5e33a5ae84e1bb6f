// Start-up of the cryptographic library.
#pragma once

// Once per process: resets the debug trace, builds the Base64 table, creates
// the process-wide random generator and seeds it from /dev/urandom. Returns 1
// when it did the work, 0 on every later call, or the failing step's negative
// status (steps done before it stay done).
int CRYPTO_initialize();
