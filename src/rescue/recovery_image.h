// The recovery image: the application or diagnostics record in the rescue partition,
// which boots when the slots hold nothing that does.
#pragma once

// 1 when the rescue partition holds an intact application or diagnostics record;
// otherwise 0 after the reason ("Image not found... " or "Image CRC failed. Quitting").
int recovery_image_bootable();

// Boots the rescue partition's image, offering to install it into a slot first.
// 0 when there is no intact bootable image there; otherwise does not return.
int boot_recovery_image();
