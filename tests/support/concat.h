// Containers joined end to end: records into one image file, DER items into one value.
#pragma once

#include <initializer_list>

template <typename Container>
Container concat(std::initializer_list<Container> parts) {
    Container all;
    for (const Container& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
