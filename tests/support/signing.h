// Signed records for tests on every target: RSASSA-PKCS1-v1_5 with SHA-256
// under the test keys of keys/test-only-do-not-ship, computed with the
// library's big integers. The scheme is deterministic, and an oracle test
// checks that these signatures are the bytes imgtool writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class TestKey { production, development };

// The 256-byte signature of the bytes.
std::vector<uint8_t> test_signature(TestKey key, const uint8_t* data, size_t length);

// A version 3 record whose signature entry (tag 3) signs the payload, CRC included.
std::vector<uint8_t> make_signed_record(uint32_t type, const std::string& payload, TestKey key,
                                        uint32_t id = 0x01000000);
// The signature entry's value: the 16-bit signature length, then the signature.
std::vector<uint8_t> signature_entry(const std::vector<uint8_t>& signature);
