/*
 * Runs start-up once per process and undoes it on shutdown; the count rises before the steps run,
 * so after a failed start later calls return 0 without retrying.
 */
#include "crypto/crypto_init.h"

#include "crypto/base64.h"
#include "crypto/debug.h"
#include "crypto/random.h"

namespace {
int startCount = 0;
}

int CRYPTO_initialize() {
    if (++startCount != 1) return 0;
    DEBUG_reset();
    int status = BASE64_initTable();
    if (status >= 0) status = RANDOM_createProcessContext();
    if (status >= 0) status = RANDOM_seedFromDevice();
    return status < 0 ? status : 1;
}

void CRYPTO_uninitialize() {
    RANDOM_releaseProcessState();
    BASE64_freeTable();
    DEBUG_reset();
    startCount = 0;
}
