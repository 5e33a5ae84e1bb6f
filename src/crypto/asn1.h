// DER (ITU-T X.690) parsing into a tree of items read from a stream.
#pragma once

#include <cstdint>

#include "crypto/memstream.h"

// Identifier octet bits.
constexpr uint8_t ASN1_CLASS_MASK = 0xC0;
constexpr uint8_t ASN1_UNIVERSAL = 0x00;
constexpr uint8_t ASN1_CONTEXT = 0x80;
constexpr uint8_t ASN1_CONSTRUCTED = 0x20;

// Universal tags the library looks at.
constexpr uint32_t ASN1_TAG_INTEGER = 2;
constexpr uint32_t ASN1_TAG_BIT_STRING = 3;
constexpr uint32_t ASN1_TAG_OCTET_STRING = 4;
constexpr uint32_t ASN1_TAG_OID = 6;
constexpr uint32_t ASN1_TAG_SEQUENCE = 16;

// Items may sit inside at most this many constructed items.
constexpr int ASN1_MAX_DEPTH = 40;

struct Asn1Item {
    Asn1Item* parent;
    Asn1Item* firstChild;
    Asn1Item* next;     // next sibling
    uint8_t classBits;  // class (top two bits) and constructed bit of the identifier octet
    uint32_t tag;
    uint32_t length;           // content length
    uint32_t headerSize;       // identifier and length octets
    int32_t dataOffset;        // stream position of the first content octet
    bool encapsulates;         // a BIT or OCTET STRING whose content was parsed as DER children
    uint32_t value;            // BOOLEAN, INTEGER, ENUMERATED of at most four octets
    unsigned char header[10];  // copy of the identifier and length octets
};

// Parses the first item of the stream (and everything inside it) into a tree
// whose root stands for the whole input; bytes after that item are not read.
// Release with ASN1_free. -8101 empty, -8102 unknown tag, -8103 overrun,
// -8105 length octets beyond four (or the indefinite form, which DER forbids),
// -8108 tag octets beyond four, -7615 nesting deeper than 40.
int ASN1_parse(StreamHandle handle, Asn1Item** root);
void ASN1_free(Asn1Item** root);

// 0 when the item is universal with this tag, else -6011.
int ASN1_checkTag(const Asn1Item* item, uint32_t tag);
// The n-th child counting from 1; -7603 when absent.
int ASN1_getChild(const Asn1Item* item, int n, const Asn1Item** child);
int ASN1_childCount(const Asn1Item* item);

// The item must be a universal SEQUENCE whose first child is an OID (-7603);
// the OID's content must be the prefix (given as a length byte and DER content
// bytes) followed by exactly one arc byte when arc is wanted (-7604).
int ASN1_compareOID(const Asn1Item* sequence, StreamHandle handle, const unsigned char* prefix, uint8_t* arc,
                    const Asn1Item** oidItem);

// The item's content octets, straight from the stream; none when out of range.
const unsigned char* ASN1_content(StreamHandle handle, const Asn1Item* item);
