// Starting the application that a boot or an install has left as an archive in /tmp.
#pragma once

// Unpacks /tmp/tavroimage.tar.gz and starts the application in the mode the boot
// settings ask for; never returns.
[[noreturn]] void launch_application(bool is_diags);
