// Every test starts from a new process's state, whatever ran before it in this
// process: the suite passes in any order (CI runs it shuffled).
#include <gtest/gtest.h>

#include "boot/slot_boot.h"
#include "boot/usb_media.h"
#include "console/interrupt.h"
#include "crypto/crypto_init.h"
#include "hw/i2c.h"
#include "security/signature_policy.h"
#include "system/boot_settings.h"

namespace {

class CleanState : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override {
        boot_settings = BootSettings{};
        console_interrupted = 0;
        usb_boot_enabled = 0;
        fallback_attempt = 0;
        i2c_close_buses();
        CRYPTO_uninitialize();
        imgsign_forgetDeveloperImages();
    }
};

const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new CleanState);
    return true;
}();

}  // namespace
