// What has been installed, kept on /user so that it survives reboots: the
// install log, the rejected-image list (empty markers named by an image's MD5
// digest) and the listing of the installed versions.
#pragma once

constexpr unsigned kMd5HexLength = 32;

// Appends "File FILE installed from SOURCE at hh:mm:ss on d-m-20yy" to
// /user/install.log, and shows it, with the real-time clock's time (zeros when
// the clock cannot be read). Always 1.
int update_install_log(const char* file, const char* source);

// The file's MD5 digest as 32 lowercase hexadecimal characters and a NUL, taken
// with the switch's busybox md5sum through /tmp/img_md5string. 1 on success, 0
// when no digest came back.
int image_md5(const char* path, char digest[kMd5HexLength + 1]);

// 1 when the file's content is in the rejected list; 0 when not, or when its
// digest cannot be taken (after a warning).
int is_in_rejected_list(const char* path);
// Adds the file's content to the rejected list unless it is there already.
void add_to_rejected_list(const char* path);

// Prints the versions of the boot loader, root file system, kernel, device tree
// and both image slots; what cannot be read shows as 0.0.0.0. Always 0.
int show_installed_versions();
