// For the fuzz harnesses of received frames: input bytes cut into up to three driver buffers at
// two places the input chooses, each buffer a copy of its own length (so that ASan sees a read
// beyond it), the last one ending the frame.
#pragma once

#include "pktdrv/pktdrv.h"

#include <cstddef>
#include <cstdint>
#include <vector>

struct FuzzChain {
    std::vector<std::vector<std::uint8_t>> parts;
    std::vector<TARN_FRAME_BUFFER> buffers;

    FuzzChain(const std::uint8_t* data, std::size_t size, std::size_t first_cut,
              std::size_t second_cut)
    {
        std::size_t from = 0;
        for (const std::size_t cut : {first_cut, second_cut}) {
            const std::size_t to = cut < size ? cut : size;
            if (to > from) {
                parts.emplace_back(data + from, data + to);
                from = to;
            }
        }
        parts.emplace_back(data + from, data + size);
        buffers.resize(parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            buffers[i].data = parts[i].data();
            buffers[i].length = static_cast<std::uint32_t>(parts[i].size());
            buffers[i].capacity = buffers[i].length;
            buffers[i].next = i + 1 < parts.size() ? &buffers[i + 1] : nullptr;
        }
        buffers.back().flags = TARN_FRAME_FLAG_END_OF_FRAME;
    }
    TARN_FRAME_BUFFER* chain() { return buffers.data(); }
};
