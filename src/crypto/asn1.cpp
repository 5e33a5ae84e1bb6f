/*
 * Parses one DER-encoded item from a stream into a heap tree of Asn1Item nodes linked by
 * firstChild, next and parent. readHeader decodes the identifier and length octets against the
 * parent's end. parseContent checks or skips the content and descends into constructed items, and
 * parseItems allocates and links siblings up to the parent's end. BIT and OCTET STRINGs whose
 * content looks like DER are also parsed into children. Nodes keep offsets and lengths into the
 * stream, so content is read back through ASN1_content with the same handle; ASN1_free releases a
 * tree.
 */
#include "crypto/asn1.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "crypto/bytes.h"
#include "crypto/status.h"

using namespace crypto;

namespace {

// A thin wrapper over the stream's operation table; every position the parser uses is an absolute
// stream offset.
struct Parser {
    StreamHandle h;
    int get() { return h.ops->getByte(h.stream); }
    int tell() { return h.ops->tell(h.stream); }
    int seek(int32_t position) { return h.ops->seek(h.stream, position, STREAM_SEEK_SET); }
    const unsigned char* access(int32_t offset, int32_t length) { return h.ops->access(h.stream, offset, length); }
};

// Sets bit t of a 32-bit mask for each tag: tagSet({0, 4}) is 0x11. Tags of 32 or more would
// overflow the shift, so the lists hold only 0 to 30.
constexpr uint32_t tagSet(std::initializer_list<int> tags) {
    uint32_t set = 0;
    for (int t : tags) set |= 1u << t;
    return set;
}

// Universal tags that may have no content, and those whose content is skipped.
constexpr uint32_t EMPTY_ALLOWED = tagSet({0, 4, 5, 7, 9, 12, 16, 17, 18, 19, 20, 21, 22, 25, 26, 27, 28, 30});
constexpr uint32_t SKIPPED = tagSet({6, 7, 12, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 30});

// Tags above 31, from the multi-octet form, are never in a set.
bool inSet(uint32_t set, uint32_t tag) { return tag < 32 && ((set >> tag) & 1); }

// Context-specific items may always be empty, universal ones only when their tag is in
// EMPTY_ALLOWED, and application and private items never.
bool emptyAllowed(const Asn1Item& item) {
    uint8_t itemClass = item.classBits & ASN1_CLASS_MASK;
    return itemClass == ASN1_CONTEXT || (itemClass == ASN1_UNIVERSAL && inSet(EMPTY_ALLOWED, item.tag));
}

// Reads the identifier and length octets. `end` is where the parent's content ends.
int readHeader(Parser& p, Asn1Item* item, int64_t end, bool atRoot) {
    unsigned char* h = item->header;
    uint32_t n = 0;
    // Each octet is checked against end before it is read and is copied into item->header, so
    // header and headerSize hold the raw identifier and length octets.
    auto next = [&](int* out) -> int {
        if (p.tell() >= end) return ERR_DER_OVERRUN;
        int c = p.get();
        // At the top level the stream's own negative code is passed through; deeper down, -1
        // becomes end of input and any other failure an overrun.
        if (c < 0) return atRoot ? c : (c == -1 ? ERR_DER_END_OF_INPUT : ERR_DER_OVERRUN);
        h[n++] = static_cast<unsigned char>(c);
        *out = c;
        return OK;
    };
    int c, status = next(&c);
    if (status != OK) return status;
    item->classBits = static_cast<uint8_t>(c & 0xE0);
    item->tag = static_cast<uint32_t>(c & 0x1F);
    // Tag 31 in the low five bits marks the multi-octet tag form: base-128 digits with the top bit
    // set on all but the last, at most four octets. 9F 81 00 gives tag 128.
    if (item->tag == 31) {
        item->tag = 0;
        for (int i = 0;; ++i) {
            if (i == 4) return ERR_DER_TAG_TOO_LONG;
            if ((status = next(&c)) != OK) return status;
            item->tag = (item->tag << 7) | static_cast<uint32_t>(c & 0x7F);
            if (!(c & 0x80)) break;
        }
    }
    if ((status = next(&c)) != OK) return status;
    if (c < 0x80) {
        item->length = static_cast<uint32_t>(c);
    } else {
        int octets = c & 0x7F;
        // 0x80 on its own (indefinite length) and more than four length octets are refused. 82 01
        // 00 gives length 256.
        if (octets == 0 || octets > 4) return ERR_DER_LENGTH_TOO_LONG;
        item->length = 0;
        for (int i = 0; i < octets; ++i) {
            if ((status = next(&c)) != OK) return status;
            item->length = (item->length << 8) | static_cast<uint32_t>(c);
        }
    }
    item->headerSize = n;
    item->dataOffset = p.tell();
    // The sum is taken in 64 bits so that a length near 2^32 cannot wrap around past the check.
    if (int64_t{item->dataOffset} + item->length > end) return ERR_DER_OVERRUN;
    return OK;
}

int parseItems(Parser& p, Asn1Item* parent, int64_t end, int depth, bool single);

// Whether a string's content (from `offset`, `length` octets) holds DER, by
// the shape of its first item.
bool looksEncapsulated(Parser& p, const Asn1Item& item, int32_t offset, uint32_t length) {
    // The whole string must be reachable in memory for the look-ahead; otherwise it stays a plain
    // string.
    const unsigned char* c = p.access(offset, static_cast<int32_t>(length));
    if (!c || length < 2) return false;
    auto classOk = [](unsigned char id) {
        return (id & ASN1_CLASS_MASK) == ASN1_UNIVERSAL || (id & ASN1_CLASS_MASK) == ASN1_CONTEXT;
    };
    // Short or long definite length at c[i]; returns header size or 0.
    auto lengthAt = [&](uint32_t i, uint32_t* len) -> uint32_t {
        if (i >= length) return 0;
        if (c[i] < 0x80) return *len = c[i], 1;
        uint32_t octets = c[i] & 0x7F;
        if (octets == 0 || octets > 4 || i + octets >= length) return 0;
        *len = 0;
        for (uint32_t k = 1; k <= octets; ++k) *len = (*len << 8) | c[i + k];
        return 1 + octets;
    };
    uint32_t len = 0, lenSize = lengthAt(1, &len);
    if (!lenSize || !classOk(c[0])) return false;
    // The first item must fill the string exactly: 30 03 02 01 05 has content length 3 plus 2
    // header octets, which matches its 5 octets.
    if (int64_t{len} + 1 + lenSize != length) return false;
    // A BIT STRING must hold a constructed SEQUENCE that starts with an INTEGER shorter than the
    // SEQUENCE's content, so at least one more octet follows that INTEGER.
    if (item.tag == ASN1_TAG_BIT_STRING) {
        if ((c[0] & 0x1F) != ASN1_TAG_SEQUENCE || !(c[0] & ASN1_CONSTRUCTED)) return false;
        uint32_t at = 1 + lenSize, innerLen = 0;
        if (at >= length || !classOk(c[at]) || (c[at] & 0x1F) != ASN1_TAG_INTEGER) return false;
        uint32_t innerSize = lengthAt(at + 1, &innerLen);
        return innerSize && int64_t{innerLen} + 1 + innerSize < int64_t{len};
    }
    // Only the one-octet identifier form is looked at here (tags 1 to 30).
    uint32_t tag = c[0] & 0x1F;
    return tag >= 1 && tag <= 30;
}

int parseContent(Parser& p, Asn1Item* item, int depth) {
    // end is computed in 64 bits from header fields that readHeader has already checked against
    // the parent.
    int64_t end = int64_t{item->dataOffset} + item->length;
    if (item->length == 0 && !emptyAllowed(*item)) return ERR_DER_EMPTY;
    // Constructed items of any class are descended into one level deeper.
    if (item->classBits & ASN1_CONSTRUCTED) return parseItems(p, item, end, depth + 1, false);
    if ((item->classBits & ASN1_CLASS_MASK) == ASN1_UNIVERSAL) {
        const unsigned char* c = p.access(item->dataOffset, static_cast<int32_t>(item->length));
        if (!c) return ERR_DER_OVERRUN;
        switch (item->tag) {
            case 0:
            case 5:
                break;
            case 1:
            case 2:
            case 10:
                if (item->length <= 4) {
                    // value builds up big-endian from the zero left by calloc: 02 02 01 00 gives
                    // 256. Contents longer than four octets leave value at zero.
                    for (uint32_t i = 0; i < item->length; ++i) item->value = (item->value << 8) | c[i];
                }
                break;
            case ASN1_TAG_BIT_STRING:
            case ASN1_TAG_OCTET_STRING: {
                // The first content octet of a BIT STRING counts the unused bits, so the
                // look-ahead starts one octet later.
                int32_t offset = item->dataOffset + (item->tag == ASN1_TAG_BIT_STRING ? 1 : 0);
                uint32_t length = item->length - (item->tag == ASN1_TAG_BIT_STRING ? 1 : 0);
                // After a successful seek the stream sits at the first inner octet, so parseItems
                // reads children up to the string's end.
                if (item->length > 0 && looksEncapsulated(p, *item, offset, length) && p.seek(offset) == OK) {
                    // Parse failures inside are forgiven: the string stays a plain string.
                    if (parseItems(p, item, end, depth + 1, false) == OK) {
                        item->encapsulates = true;
                    } else {
                        // A failed inner parse may have linked partial children; they are freed so
                        // the string has none.
                        ASN1_free(&item->firstChild);
                    }
                }
                break;
            }
            default:
                // Other universal primitive tags are accepted only when they are in SKIPPED, and
                // their content is not examined.
                if (!inSet(SKIPPED, item->tag)) return ERR_DER_BAD_TAG;
        }
    }
    // Seeking to end leaves the stream just past this item, whatever was read inside it, ready for
    // the next sibling.
    return p.seek(static_cast<int32_t>(end)) == OK ? OK : ERR_DER_OVERRUN;
}

int parseItems(Parser& p, Asn1Item* parent, int64_t end, int depth, bool single) {
    // Each item is linked into the tree before its header is read, so on any failure the partial
    // tree stays reachable and a single ASN1_free of the root releases it.
    Asn1Item** link = &parent->firstChild;
    while (p.tell() < end) {
        // Depth is checked for each item, so nesting beyond ASN1_MAX_DEPTH fails as soon as such
        // an item would be read.
        if (depth > ASN1_MAX_DEPTH) return ERR_ASN_NESTING_TOO_DEEP;
        Asn1Item* item = static_cast<Asn1Item*>(calloc(1, sizeof(Asn1Item)));
        if (!item) return ERR_MEM_ALLOC;
        item->parent = parent;
        *link = item;
        link = &item->next;
        int status = readHeader(p, item, end, single);
        if (status == OK) status = parseContent(p, item, depth);
        // single stops after the first item at the top level, so data after it is never read.
        if (status != OK || single) return status;
    }
    return OK;
}

}  // namespace

int ASN1_parse(StreamHandle handle, Asn1Item** root) {
    if (!root || !handle.stream || !handle.ops) return ERR_NULL_POINTER;
    Parser p{handle};
    // An empty stream is reported as empty DER before the header reader is reached.
    if (handle.ops->atEnd(handle.stream)) return ERR_DER_EMPTY;
    // top is a holder node, not part of the encoding: the parsed item becomes its firstChild.
    Asn1Item* top = static_cast<Asn1Item*>(calloc(1, sizeof(Asn1Item)));
    if (!top) return ERR_MEM_ALLOC;
    top->dataOffset = p.tell();
    // INT32_MAX as end limits the top item only by the stream itself.
    int status = parseItems(p, top, INT32_MAX, 0, true);
    if (status != OK) {
        ASN1_free(&top);
        return status;
    }
    *root = top;
    return OK;
}

void ASN1_free(Asn1Item** root) {
    if (!root) return;
    // Siblings are freed in a loop and children recursively, so recursion depth follows nesting
    // depth. Each node is wiped before it is freed.
    while (Asn1Item* item = *root) {
        *root = item->next;
        ASN1_free(&item->firstChild);
        wipe(item, sizeof *item);
        free(item);
    }
}

int ASN1_checkTag(const Asn1Item* item, uint32_t tag) {
    if (!item || (item->classBits & ASN1_CLASS_MASK) != ASN1_UNIVERSAL || item->tag != tag) return ERR_WRONG_TAG;
    return OK;
}

int ASN1_getChild(const Asn1Item* item, int n, const Asn1Item** child) {
    if (!item || !child) return ERR_NULL_POINTER;
    const Asn1Item* c = item->firstChild;
    // n counts from 1, with n = 1 being firstChild; n below 1 or past the last child gives an
    // error.
    for (int i = 1; c && i < n; ++i) c = c->next;
    if (!c || n < 1) return ERR_ASN_UNEXPECTED_STRUCTURE;
    *child = c;
    return OK;
}

int ASN1_childCount(const Asn1Item* item) {
    int n = 0;
    for (const Asn1Item* c = item ? item->firstChild : nullptr; c; c = c->next) ++n;
    return n;
}

const unsigned char* ASN1_content(StreamHandle handle, const Asn1Item* item) {
    // Offsets in the tree are stream positions, so the handle must be the one the tree was parsed
    // from.
    return handle.ops->access(handle.stream, item->dataOffset, static_cast<int32_t>(item->length));
}

int ASN1_compareOID(const Asn1Item* sequence, StreamHandle handle, const unsigned char* prefix, uint8_t* arc,
                    const Asn1Item** oidItem) {
    if (!sequence || !prefix) return ERR_NULL_POINTER;
    const Asn1Item* oid = nullptr;
    // The sequence must be a constructed universal SEQUENCE whose first child is an OID; any other
    // shape gives the same structure error.
    if (ASN1_checkTag(sequence, ASN1_TAG_SEQUENCE) != OK || !(sequence->classBits & ASN1_CONSTRUCTED) ||
        ASN1_getChild(sequence, 1, &oid) != OK || ASN1_checkTag(oid, ASN1_TAG_OID) != OK) {
        return ERR_ASN_UNEXPECTED_STRUCTURE;
    }
    // prefix[0] is the count of OID content octets that follow it. With arc, the OID must be
    // exactly one octet longer and that last octet is returned: prefix {3, a, b, c} matches the
    // OID content a b c d and sets *arc to d.
    uint32_t prefixLength = prefix[0];
    if (oid->length != prefixLength + (arc ? 1 : 0)) return ERR_ASN_OID_MISMATCH;
    const unsigned char* content = ASN1_content(handle, oid);
    if (!content || memcmp(content, prefix + 1, prefixLength) != 0) return ERR_ASN_OID_MISMATCH;
    if (arc) *arc = content[prefixLength];
    if (oidItem) *oidItem = oid;
    return OK;
}
