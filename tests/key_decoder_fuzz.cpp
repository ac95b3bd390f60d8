// libFuzzer target for the key decoder: any bytes, split and timed as the input says, must
// give only PC key values and leave nothing buffered once every timeout has passed.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "screen/key_decoder.h"

namespace {

bool is_pc_value(const std::string& key) {
    if (key.size() == 1) return key[0] != 0;
    return key.size() == 2 && key[0] == 0 && key[1] != 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using queltrix::KeyDecoder;
    KeyDecoder decoder;
    auto now = KeyDecoder::Clock::time_point{};
    // Each chunk: one byte for its length (low 3 bits + 1) and gap (high 5 bits, x 20 ms).
    while (size > 0) {
        const std::size_t length = std::min<std::size_t>((data[0] & 7) + 1, size - 1);
        now += std::chrono::milliseconds((data[0] >> 3) * 20);
        decoder.feed(std::string_view(reinterpret_cast<const char*>(data + 1), length), now);
        while (auto key = decoder.next_key(now)) {
            if (!is_pc_value(*key)) __builtin_trap();
        }
        data += length + 1;
        size -= length + 1;
    }
    while (auto key = decoder.next_key(now + std::chrono::seconds(2))) {
        if (!is_pc_value(*key)) __builtin_trap();
    }
    if (decoder.deadline()) __builtin_trap();
    return 0;
}
