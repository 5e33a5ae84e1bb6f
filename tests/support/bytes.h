// Byte strings in tests: made from the arrays of the test vectors, joined end to end
// (records into one image file, DER items into one value).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<uint8_t>;

template <size_t N>
Bytes bytes(const unsigned char (&array)[N]) {
    return Bytes(array, array + N);
}

template <typename Container>
Container concat(std::initializer_list<Container> parts) {
    Container all;
    for (const Container& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
