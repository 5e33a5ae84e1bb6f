// Key decoding: PEM armour, Base64, the DER parser and its limits, the two
// public key forms, and the serialised key form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/asn1.h"
#include "crypto/base64.h"
#include "crypto/bytes.h"
#include "crypto/keys.h"
#include "crypto/memstream.h"
#include "crypto_der_helpers.h"
#include "crypto_vectors.h"
#include "security/imgsign_primitives.h"

namespace {

using der::Bytes;

// 256 bytes, or 2048 bits: every accepted 2048-bit input must decode to this modulus.
const Bytes kModulus(vectors::RSA2048_MODULUS, vectors::RSA2048_MODULUS + 256);

const unsigned char* u(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Asks twice: first with a null buffer to learn the length, then to fill a buffer of that size. It
// assumes the key holds an RSAKey.
Bytes modulusOf(const AsymmetricKey& key) {
    const RSAKey* rsa = static_cast<const RSAKey*>(key.key);
    int length = 0;
    VLONG_byteStringFromVlong(rsa->n, nullptr, &length);
    Bytes out(static_cast<size_t>(length));
    VLONG_byteStringFromVlong(rsa->n, out.data(), &length);
    return out;
}

class KeyDecoding : public ::testing::Test {
  protected:
    // Builds the Base64 decoding table before each test in this fixture.
    void SetUp() override { BASE64_initTable(); }
};

TEST_F(KeyDecoding, AcceptedForms) {
    const Bytes spki(vectors::RSA2048_PUBLIC_DER, vectors::RSA2048_PUBLIC_DER + sizeof vectors::RSA2048_PUBLIC_DER);
    const Bytes pkcs1(vectors::RSA2048_PKCS1_DER, vectors::RSA2048_PKCS1_DER + sizeof vectors::RSA2048_PKCS1_DER);
    std::string lf = vectors::RSA2048_PUBLIC_PEM;
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const std::string derStr(spki.begin(), spki.end()), pkcs1Str(pkcs1.begin(), pkcs1.end());
    const std::string inputs[][2] = {
        {"PEM with LF", lf},
        {"PEM with CR LF", crlf},
        {"PEM labelled RSA PUBLIC KEY around a SubjectPublicKeyInfo", der::pem(spki, "RSA PUBLIC KEY", "\n")},
        {"PEM of a PKCS#1 RSAPublicKey", der::pem(pkcs1, "RSA PUBLIC KEY", "\r\n")},
        {"DER SubjectPublicKeyInfo", derStr},
        {"DER PKCS#1 RSAPublicKey", pkcs1Str},
    };
    for (const auto& in : inputs) {
        // A fresh holder is made for each input, so no key carries over between iterations.
        AsymKeyHolder key;
        ASSERT_EQ(CA_MGMT_convertPublicKey(u(in[1]), static_cast<int>(in[1].size()), key.get()), 0) << in[0];
        ASSERT_EQ(key.get()->type, KEY_TYPE_RSA) << in[0];
        EXPECT_EQ(modulusOf(*key.get()), kModulus) << in[0];
        const RSAKey* rsa = static_cast<const RSAKey*>(key.get()->key);
        EXPECT_EQ(rsa->privateKey, 0);
        EXPECT_EQ(rsa->e->units[0], 65537u) << in[0];
    }
}

TEST_F(KeyDecoding, StatusTable) {
    Bytes withZero(kModulus.size() + 1);  // the sign octet in front
    std::copy(kModulus.begin(), kModulus.end(), withZero.begin() + 1);
    Bytes huge(513, 0xC5);  // 4104 bits
    // 2^2048 is 257 bytes and 2049 bits. It is refused with -7704, not the -7621 size error that
    // the 4104-bit modulus gets.
    Bytes pow2048(257);
    pow2048[0] = 1;
    Bytes deep = {0x05, 0x00};
    // 40 SEQUENCEs wrapped around a NULL. At 40 the parse succeeds but the result is not a key
    // (-7703); the 41st level hits the depth limit (-7615).
    for (int i = 0; i < 40; ++i) deep = der::item(0x30, deep);
    Bytes deeper = der::item(0x30, deep);
    // The same shape as an SPKI, but with a different algorithm OID and a one-octet BIT STRING.
    const Bytes otherOid = der::sequence(
        {der::sequence({{0x06, 0x03, 0x2A, 0x03, 0x04}, {0x05, 0x00}}), der::item(0x03, Bytes{0x00, 0x01})});
    struct Row {
        const char* description;
        Bytes input;
        int expected;
    } rows[] = {
        {"SubjectPublicKeyInfo with the sign octet on n", der::rsaSpki(withZero, {1, 0, 1}), 0},
        {"exponent of five octets", der::rsaSpki(withZero, {0x01, 0, 0, 0, 1}), -7605},
        {"modulus of 4104 bits", der::rsaSpki(huge, {1, 0, 1}), -7621},
        {"modulus of 4096 bits", der::rsaSpki(Bytes(512, 0xC5), {1, 0, 1}), 0},
        {"modulus 2^2048", der::rsaSpki(pow2048, {1, 0, 1}), -7704},
        {"modulus of 10 bytes", der::rsaSpki(Bytes(10, 0xC5), {1, 0, 1}), -7704},
        {"PKCS#1 with an even modulus", der::sequence({der::integer(Bytes(256, 0x62)), der::integer({3})}), -7704},
        {"exponent 1", der::rsaSpki(kModulus, {1}), -6013},
        {"PKCS#1 with a five-octet exponent", der::sequence({der::integer(withZero), der::integer({1, 0, 0, 0, 1})}),
         -7703},
        {"one element", der::sequence({der::integer({1})}), -7703},
        {"three elements (a private key)", der::sequence({der::integer({1}), der::integer({1}), der::integer({1})}),
         -7703},
        {"not a SEQUENCE", der::integer({1}), -7703},
        {"another algorithm", otherOid, -7703},
        {"nested 40 deep", deep, -7703},
        {"nested 41 deep", deeper, -7615},
        {"empty", Bytes{}, -8101},
        {"truncated", Bytes{0x30, 0x05, 0x02, 0x01}, -8103},
        {"five length octets", Bytes{0x30, 0x85, 0, 0, 0, 0, 1}, -8105},
        {"indefinite length", Bytes{0x30, 0x80, 0x00, 0x00}, -8105},
        {"unknown tag", Bytes{0x08, 0x01, 0x00}, -8102},
        {"empty INTEGER", Bytes{0x30, 0x02, 0x02, 0x00}, -8101},
        {"tag of five octets", Bytes{0x1F, 0x81, 0x81, 0x81, 0x81, 0x01, 0x00}, -8108},
    };
    // An empty vector's data() may be null, so a real pointer with length 0 is passed; this way
    // the empty row tests the length, not a null pointer.
    const unsigned char nothing[1] = {};
    for (const Row& r : rows) {
        AsymKeyHolder key;
        const unsigned char* input = r.input.empty() ? nothing : r.input.data();
        EXPECT_EQ(KEY_fromDER(input, static_cast<int>(r.input.size()), key.get()), r.expected) << r.description;
    }
}

TEST_F(KeyDecoding, ConvertStatusIsThatOfTheLastAttempt) {
    const std::string notBase64 = "-----BEGIN PUBLIC KEY-----\nMIIB*IjANBgkq\n-----END PUBLIC KEY-----\n";
    const std::string fiveChars = "-----BEGIN PUBLIC KEY-----\nABCDE\n-----END PUBLIC KEY-----\n";
    AsymKeyHolder key;
    // Read as DER the text fails too: '-' (0x2D) opens a constructed item of
    // 45 octets whose first child claims 45 more.
    EXPECT_EQ(CA_MGMT_convertPublicKey(u(notBase64), static_cast<int>(notBase64.size()), key.get()), -8103);
    EXPECT_EQ(CA_MGMT_convertPublicKey(u(fiveChars), static_cast<int>(fiveChars.size()), key.get()), -8103);
    EXPECT_EQ(CA_MGMT_convertPublicKey(u(fiveChars), 0, key.get()), -8101);
    EXPECT_EQ(CA_MGMT_convertPublicKey(nullptr, 10, key.get()), -6001);
    EXPECT_EQ(key.get()->type, KEY_TYPE_NONE);
    // Without an output key the text is only checked.
    std::string pem = vectors::RSA2048_PUBLIC_PEM;
    // With no output key the call only checks the text and still returns 0.
    EXPECT_EQ(CA_MGMT_convertPublicKey(u(pem), static_cast<int>(pem.size()), nullptr), 0);
}

TEST_F(KeyDecoding, Base64AndPem) {
    struct Row {
        const char* description;
        std::string text;
        int expected;
        std::string decoded;
    } rows[] = {
        {"two padding characters", "TWE=", 0, "Ma"},
        {"one padding character", "TWFu", 0, "Man"},
        {"padded group of one byte", "TQ==", 0, "M"},
        {"five characters", "ABCDE", -6501, ""},
        {"three characters", "ABC", -6501, ""},
        {"padding inside the text", "TQ==TWFu", -6501, ""},
        {"padding in second place", "T===", -6501, ""},
        {"pad then character", "TW=u", -6501, ""},
        {"character outside the alphabet", "TW*u", -6501, ""},
    };
    for (const Row& r : rows) {
        crypto::ByteBuffer out;
        EXPECT_EQ(BASE64_decode(u(r.text), static_cast<int>(r.text.size()), out.out(), out.lengthOut()), r.expected)
            << r.description;
        if (r.expected == 0) {
            EXPECT_EQ(std::string(out.get(), out.get() + out.length()), r.decoded) << r.description;
        }
    }
    // The BEGIN line with any label, a bare END line, spaces, tabs, CR LF and blank lines are all
    // dropped, leaving only the Base64 characters. A length of 0 gives -6101.
    const std::string text = "-----BEGIN ANYTHING-----\r\nTW Fu\r\n\tTQ==\r\n\r\n-----END-----\r\n";
    crypto::ByteBuffer stripped;
    ASSERT_EQ(PEM_strip(u(text), static_cast<int>(text.size()), stripped.out(), stripped.lengthOut()), 0);
    EXPECT_EQ(std::string(stripped.get(), stripped.get() + stripped.length()), "TWFuTQ==");
    EXPECT_EQ(PEM_strip(u(text), 0, stripped.out(), stripped.lengthOut()), -6101);
}

TEST_F(KeyDecoding, SerializedKeyRoundTripAndRefusals) {
    AsymKeyHolder key, back;
    ASSERT_EQ(KEY_fromDER(vectors::RSA2048_PKCS1_DER, sizeof vectors::RSA2048_PKCS1_DER, key.get()), 0);
    crypto::ByteBuffer s;
    ASSERT_EQ(KEY_serialize(key.get(), s.out(), s.lengthOut()), 0);
    // Bytes 7 and 11 of the header are 1; the rows below treat byte 11 as the key type.
    const unsigned char header[12] = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_EQ(0, memcmp(s.get(), header, 12));
    EXPECT_EQ(s.get()[12], 1);  // version
    EXPECT_EQ(s.get()[13], 0);  // public
    ASSERT_EQ(KEY_deserialize(s.get(), s.length(), back.get()), 0);
    EXPECT_EQ(modulusOf(*back.get()), kModulus);

    // bad stays unchanged, and each row changes one byte of its own copy. Layout and length errors
    // give -7402, while values that are out of range give -7404.
    Bytes bad(s.get(), s.get() + s.length());
    struct Row {
        const char* description;
        size_t at;
        unsigned char value;
        int expected;
    } rows[] = {{"header byte 7", 7, 0, -7402},
                {"key type", 11, 2, -7404},
                {"version", 12, 2, -7404},
                {"private flag", 13, 1, -7404},
                {"exponent length", 17, 9, -7402}};
    for (const Row& r : rows) {
        Bytes b = bad;
        b[r.at] = r.value;
        AsymKeyHolder k;
        EXPECT_EQ(KEY_deserialize(b.data(), static_cast<int>(b.size()), k.get()), r.expected) << r.description;
    }
    AsymKeyHolder k;
    // Dropping the last byte is also a layout error.
    EXPECT_EQ(KEY_deserialize(bad.data(), static_cast<int>(bad.size()) - 1, k.get()), -7402) << "truncated";
}

TEST(Asn1, ParserAndQueries) {
    const Bytes spki(vectors::RSA2048_PUBLIC_DER, vectors::RSA2048_PUBLIC_DER + sizeof vectors::RSA2048_PUBLIC_DER);
    Bytes withTrailer = spki;
    // The parse must stop at the end of the first item, so headerSize + length below equals the
    // SPKI size without the trailer.
    withTrailer.push_back(0xFF);  // bytes after the first item are not read
    MemStream stream;
    StreamHandle handle;
    ASSERT_EQ(MEMSTREAM_init(&stream, withTrailer.data(), static_cast<int32_t>(withTrailer.size()), &handle), 0);
    Asn1Item* root = nullptr;
    ASSERT_EQ(ASN1_parse(handle, &root), 0);
    // The parsed root is a container; its first child is the outer SEQUENCE.
    const Asn1Item *top = root->firstChild, *bits = nullptr, *key = nullptr, *n = nullptr, *none = nullptr;
    EXPECT_EQ(ASN1_checkTag(top, ASN1_TAG_SEQUENCE), 0);
    EXPECT_EQ(ASN1_checkTag(top, ASN1_TAG_INTEGER), -6011);
    EXPECT_EQ(top->headerSize + top->length, spki.size());
    // Child indexes start at 1, and a missing child gives -7603. Because the BIT STRING is marked
    // as encapsulating, its content can be walked as the RSAPublicKey SEQUENCE, whose second child
    // is e; a small INTEGER's value field holds 65537.
    ASSERT_EQ(ASN1_getChild(top, 2, &bits), 0);
    EXPECT_TRUE(bits->encapsulates);
    ASSERT_EQ(ASN1_getChild(bits, 1, &key), 0);
    ASSERT_EQ(ASN1_getChild(key, 2, &n), 0);
    EXPECT_EQ(n->value, 65537u);
    EXPECT_EQ(ASN1_getChild(top, 3, &none), -7603);
    // Each array starts with a length octet followed by OID content octets: 8 and 7 of the
    // rsaEncryption OID's 9 octets.
    const unsigned char pkcs1[] = {8, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01};
    const unsigned char shorter[] = {7, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01};
    // The AlgorithmIdentifier SEQUENCE is passed, not its OID child.
    const Asn1Item* algorithm = top->firstChild;
    uint8_t arc = 0;
    // With arc given, a prefix one octet short matches, and that last octet (1) is returned.
    // Without arc the same prefix fails, and a prefix two octets short fails either way.
    EXPECT_EQ(ASN1_compareOID(algorithm, handle, pkcs1, &arc, nullptr), 0);
    EXPECT_EQ(arc, 1);
    EXPECT_EQ(ASN1_compareOID(algorithm, handle, pkcs1, nullptr, nullptr), -7604);
    EXPECT_EQ(ASN1_compareOID(algorithm, handle, shorter, &arc, nullptr), -7604);
    EXPECT_EQ(ASN1_compareOID(bits, handle, pkcs1, &arc, nullptr), -7603);
    // ASN1_free takes the address of the root and nulls it.
    ASN1_free(&root);
    EXPECT_EQ(root, nullptr);
}

TEST(MemStreamOps, Table) {
    const unsigned char data[] = {10, 20, 30, 40, 50};
    MemStream s;
    StreamHandle h;
    ASSERT_EQ(MEMSTREAM_init(&s, data, 5, &h), 0);
    EXPECT_EQ(MEMSTREAM_init(&s, nullptr, 5, &h), -6001);
    // The stream is set up again after the refused null-data call.
    ASSERT_EQ(MEMSTREAM_init(&s, data, 5, &h), 0);
    const StreamOps& o = *h.ops;
    EXPECT_EQ(o.ungetByte(h.stream, 10), -6012) << "at position 0";
    EXPECT_EQ(o.getByte(h.stream), 10);
    // Ungetting after one read moves the position back to 0.
    EXPECT_EQ(o.ungetByte(h.stream, 10), 0);
    EXPECT_EQ(o.tell(h.stream), 0);
    EXPECT_EQ(o.seek(h.stream, 2, STREAM_SEEK_SET), 0);
    EXPECT_EQ(o.getByte(h.stream), 30);
    EXPECT_EQ(o.seek(h.stream, 1, STREAM_SEEK_CUR), 0);
    EXPECT_EQ(o.tell(h.stream), 4);
    EXPECT_EQ(o.seek(h.stream, 6, STREAM_SEEK_END), -6012);
    // A SEEK_END offset counts back from the end, so 5 on five bytes lands on position 0, and 6
    // falls before the start.
    EXPECT_EQ(o.seek(h.stream, 5, STREAM_SEEK_END), 0);
    EXPECT_EQ(o.atEnd(h.stream), 0);
    unsigned char two[4];
    // read takes an element size and a count and returns whole elements: 2 × 2 bytes reads 10, 20,
    // 30, 40, and with only one byte left it reads nothing.
    EXPECT_EQ(o.read(h.stream, two, 2, 2), 2);
    EXPECT_EQ(two[2], 30);
    EXPECT_EQ(o.read(h.stream, two, 2, 2), 0) << "one byte left: no whole element";
    EXPECT_EQ(o.getByte(h.stream), 50);
    EXPECT_EQ(o.atEnd(h.stream), 1);
    EXPECT_EQ(o.getByte(h.stream), -6012);
    EXPECT_EQ(o.seek(h.stream, -1, STREAM_SEEK_SET), -6012);
    // access returns a pointer into the caller's array for a range that fits, and null for one
    // that runs past the end.
    EXPECT_EQ(o.access(h.stream, 3, 2), data + 3);
    EXPECT_EQ(o.access(h.stream, 3, 3), nullptr);
}

}  // namespace
