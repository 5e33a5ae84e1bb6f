#!/bin/sh
# A signing command for imgtool --sign-with: the SHA-256 digest on standard input, the
# PKCS#1 v1.5 signature on standard output. With a PKCS#11 provider the key would stay in
# the HSM (-provider pkcs11 -inkey 'pkcs11:object=...'); here it is a file.
# Usage: sign-with-pkeyutl.sh PRIVATE.pem
exec openssl pkeyutl -sign -inkey "$1" -pkeyopt digest:sha256
