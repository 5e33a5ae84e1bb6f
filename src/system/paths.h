// The switch's files and names that the parts of the system share.
#pragma once

#include <string>
#include <vector>

#include "os/io.h"

// Application slots: /user/images/image1 and image2. Slot boot takes the USB stick's
// application image as a third slot.
constexpr char kImagesDir[] = "/user/images";
constexpr int kUsbSlot = 3;
inline std::string slot_path(int slot) { return std::string(kImagesDir) + "/image" + std::to_string(slot); }

// The boot loader's header, kept because the boot loader goes to flash without it.
constexpr char kBootLoaderHeaderPath[] = "/user/images/uboot-hdr";
// Markers named by the MD5 digests of images that were tried and may hang the switch.
constexpr char kRejectedDir[] = "/user/images/rejected";
constexpr char kInstallLogPath[] = "/user/install.log";

// The key files of the key store.
constexpr const char* kProductionKeyPath = "/user/production_key.pub.pem";
constexpr const char* kDevelopmentKeyPath = "/user/development_key.pub.pem";

// The temporaries through which the slots, the boot loader's header and the key files are
// replaced (os::replace_file). One that a power cut left behind is removed at the next start.
inline std::vector<std::string> replacement_temporaries() {
    return {os::temporary_of(slot_path(1).c_str()), os::temporary_of(slot_path(2).c_str()),
            os::temporary_of(kBootLoaderHeaderPath), os::temporary_of(kProductionKeyPath),
            os::temporary_of(kDevelopmentKeyPath)};
}

// In RAM, gone at the next power-on: the application's archive as the boot unpacks it,
// an image received over the serial line or taken from the rescue partition, and the
// low security mode marker.
constexpr char kArchivePath[] = "/tmp/tavroimage.tar.gz";
constexpr char kReceivedImagePath[] = "/tmp/image";
constexpr const char* kLowsecMarkerPath = "/tmp/lowsec";

// The USB stick: where it is mounted, the file that says it is ready, and the files
// the boot looks for on it.
constexpr char kUsbDir[] = "/mnt/usb";
constexpr char kUsbReadyPath[] = "/tmp/usb";
constexpr char kUsbBootImagePath[] = "/mnt/usb/TQL5520_Boot.img";
constexpr char kUsbImageName[] = "TQL5520_OS.img";
constexpr char kUsbImagePath[] = "/mnt/usb/TQL5520_OS.img";
constexpr char kUsbReplacement1Name[] = "TQL5520_replace1_OS.img";
constexpr char kUsbReplacement1Path[] = "/mnt/usb/TQL5520_replace1_OS.img";
constexpr char kUsbReplacement2Name[] = "TQL5520_replace2_OS.img";
constexpr char kUsbReplacement2Path[] = "/mnt/usb/TQL5520_replace2_OS.img";
