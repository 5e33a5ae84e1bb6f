#!/bin/sh
# The demo application's install script: runs once the archive is unpacked.
echo "install.sh: preparing the demo application"
