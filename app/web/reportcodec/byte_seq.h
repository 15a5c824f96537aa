// The growable byte sequence that passes between the codec's stages.
#pragma once

#include <cstdint>
#include <vector>

using ByteSeq = std::vector<uint8_t>;
