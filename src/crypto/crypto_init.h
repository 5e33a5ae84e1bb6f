// Start-up of the cryptographic library.
#pragma once

// Once per process: resets the debug trace, builds the Base64 table, creates
// the process-wide random generator and seeds it from /dev/urandom. Returns 1
// when it did the work, 0 on every later call, or the failing step's negative
// status (steps done before it stay done).
int CRYPTO_initialize();

// The library's shutdown: releases the random generator, the entropy pool and
// the Base64 table and resets the debug trace, so that the next
// CRYPTO_initialize starts over. The system never calls it; tests do, so that
// each starts from a new process's state.
void CRYPTO_uninitialize();
