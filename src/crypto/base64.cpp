/*
 * Turns PEM text into DER bytes in two passes. PEM_strip drops armour lines and breaks into a new
 * buffer, then BASE64_decode maps each group of four characters to up to three bytes through a
 * lookup table. The table is process-wide state that BASE64_initTable fills and BASE64_freeTable
 * clears, so decoding is refused between a free and the next init.
 */
#include "crypto/base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "crypto/status.h"

using namespace crypto;

namespace {

// For each alphabet character its value plus one, 0 for every other byte.
unsigned char decodeTable[256];
bool tableBuilt = false;

bool isBreak(unsigned char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t'; }

}  // namespace

int BASE64_initTable() {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i)
        decodeTable[static_cast<unsigned char>(alphabet[i])] = static_cast<unsigned char>(i + 1);
    tableBuilt = true;
    return OK;
}

void BASE64_freeTable() {
    memset(decodeTable, 0, sizeof decodeTable);
    tableBuilt = false;
}

int PEM_strip(const unsigned char* text, int length, unsigned char** base64, int* base64Length) {
    if (!text || !base64 || !base64Length) return ERR_NULL_POINTER;
    if (length <= 0) return ERR_MEM_ALLOC;
    // The stripped text is never longer than the input, so length bytes always suffice.
    unsigned char* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(length)));
    if (!copy) return ERR_MEM_ALLOC;
    int out = 0;
    for (int i = 0; i < length;) {
        // Only a '-' at the start of a run marks armour, and the whole rest of that line is
        // dropped.
        if (text[i] == '-') {  // an armour line: skip it and the line ends after it
            while (i < length && text[i] != '\n' && text[i] != '\r') ++i;
            while (i < length && (text[i] == '\r' || text[i] == '\n')) ++i;
            continue;
        }
        while (i < length && text[i] != ' ' && text[i] != '\r' && text[i] != '\n') copy[out++] = text[i++];
        while (i < length && isBreak(text[i])) ++i;
    }
    *base64 = copy;
    *base64Length = out;
    return OK;
}

int BASE64_decode(const unsigned char* text, int length, unsigned char** der, int* derLength) {
    if (!text || !der || !derLength) return ERR_NULL_POINTER;
    if (!tableBuilt) return ERR_BASE64_TABLE_MISSING;
    if (length < 4 || length % 4 != 0) return ERR_BAD_BASE64;
    unsigned char* out = static_cast<unsigned char*>(malloc(static_cast<size_t>(length / 4 * 3)));
    if (!out) return ERR_MEM_ALLOC;
    int n = 0;
    for (int i = 0; i < length; i += 4) {
        unsigned v[4];
        int chars = 4;
        for (int j = 0; j < 4; ++j) {
            // Example: the last group "TWE=" gives 19, 22 and 4, then stops at '=' with chars = 3;
            // bits is 0x4D6100, and the two bytes 0x4D and 0x61 are written.
            v[j] = decodeTable[text[i + j]];
            if (v[j] == 0) {
                // Padding may end the last group only, after two or three characters.
                bool padding = j >= 2 && i + 4 == length && text[i + j] == '=' && (j == 3 || text[i + 3] == '=');
                if (!padding) {
                    free(out);
                    return ERR_BAD_BASE64;
                }
                chars = j;
                break;
            }
            --v[j];
        }
        uint32_t bits = (v[0] << 18) | (v[1] << 12) | (chars > 2 ? v[2] << 6 : 0) | (chars > 3 ? v[3] : 0);
        out[n++] = static_cast<unsigned char>(bits >> 16);
        if (chars > 2) out[n++] = static_cast<unsigned char>(bits >> 8);
        if (chars > 3) out[n++] = static_cast<unsigned char>(bits);
    }
    *der = out;
    *derLength = n;
    return OK;
}
