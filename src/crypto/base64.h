// PEM armour stripping (RFC 7468) and Base64 decoding (RFC 4648).
#pragma once

// Builds the decoding table; done once by CRYPTO_initialize.
int BASE64_initTable();
// Takes the table away again, as before the library's start-up.
void BASE64_freeTable();

// Drops the armour lines (whatever their label) and the line breaks, leaving
// the Base64 text in a new buffer owned by the caller. -6101 for an empty text.
int PEM_strip(const unsigned char* text, int length, unsigned char** base64, int* base64Length);

// Decodes standard Base64 with '=' padding into a new buffer owned by the
// caller. -6502 before CRYPTO_initialize, -6501 bad text.
int BASE64_decode(const unsigned char* text, int length, unsigned char** der, int* derLength);
