// Checking and writing TARN_IODEV_MESSAGE records.
#include "runtime/iodev/iodev_message.h"

#include "base/byteorder.h"
#include "tarn/tarn_result.h"

// The checks run in an order that lets each read rely on the one before: the 12-byte minimum
// covers word, n and offset 0, and then the table's size is checked before the table is walked.
// The view is written on success only and points into bytes, so it lasts no longer than they do.
TARN_RESULT iodev_message_parse(const void* bytes, std::size_t length,
                                TARN_IODEV_MESSAGE_VIEW* view)
{
    if (bytes == nullptr || view == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const auto* message = static_cast<const std::uint8_t*>(bytes);
    if (length < TARN_IODEV_EMPTY_REPLY_SIZE) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    const std::uint32_t count = tarn::base::load_u32(message + 4);
    // In 64 bits: a lying n must not wrap the size of the offset table into something small.
    const std::uint64_t first = 8 + 4 * (std::uint64_t{count} + 1);
    // From here the whole offset table is known to lie inside length. With n = 2, first is 20 and
    // the entries stand at 8, 12 and 16.
    if (first > length) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    std::uint64_t previous = first;
    for (std::uint32_t i = 0; i <= count; ++i) {
        const std::uint64_t offset = tarn::base::load_u32(message + 8 + 4 * std::size_t{i});
        // Offset 0 must equal first exactly, so no gap or overlap can stand between table and
        // values. Later offsets may repeat, which makes an empty value, but a smaller one would
        // make a size wrap.
        if (i == 0 ? offset != first : offset < previous) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        if (offset > length) {
            return TARN_E_INVALID_ARGUMENTS;
        }
        previous = offset;
    }
    view->bytes = message;
    view->word = tarn::base::load_u32(message);
    view->count = count;
    // previous holds the last offset, which came from a u32, so the cast loses nothing. Bytes
    // after it are accepted and stay outside the message.
    view->length = static_cast<std::uint32_t>(previous);
    return TARN_S_OK;
}

// Needs a view that iodev_message_parse filled, since the offsets are used unchecked here.
TARN_RESULT iodev_message_value(const TARN_IODEV_MESSAGE_VIEW* view, std::uint32_t index,
                                const std::uint8_t** value, std::uint32_t* size)
{
    if (view == nullptr || value == nullptr || size == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    if (index >= view->count) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    // Value i ends where value i + 1 begins. With offsets 20, 24, 27, value 1 starts at 24 and has
    // 3 bytes.
    const std::uint32_t begin = tarn::base::load_u32(view->bytes + 8 + 4 * std::size_t{index});
    const std::uint32_t end = tarn::base::load_u32(view->bytes + 12 + 4 * std::size_t{index});
    *value = view->bytes + begin;
    *size = end - begin;
    return TARN_S_OK;
}

TARN_RESULT iodev_message_u32(const TARN_IODEV_MESSAGE_VIEW* view, std::uint32_t index,
                              std::uint32_t* value)
{
    if (value == nullptr) {
        return TARN_E_INVALID_POINTER;
    }
    const std::uint8_t* bytes = nullptr;
    std::uint32_t size = 0;
    const TARN_RESULT result = iodev_message_value(view, index, &bytes, &size);
    if (TARN_FAILED(result)) {
        return result;
    }
    if (size != 4) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    *value = tarn::base::load_u32(bytes);
    return TARN_S_OK;
}

TARN_RESULT iodev_message_build_u32(void* buffer, std::size_t capacity, std::uint32_t word,
                                    const std::uint32_t* values, std::uint32_t count,
                                    std::uint32_t* length)
{
    if (buffer == nullptr || length == nullptr || (values == nullptr && count != 0)) {
        return TARN_E_INVALID_POINTER;
    }
    const std::uint64_t first = 8 + 4 * (std::uint64_t{count} + 1);
    // The total is 12 + 8 n bytes: one value puts first at 16 and the total at 20. It is compared
    // with capacity before the first store, so a refusal leaves the buffer untouched.
    const std::uint64_t total = first + 4 * std::uint64_t{count};
    if (total > capacity) {
        return TARN_E_BUFFER_LIMIT;
    }
    // The head is written before the values are read, so values must not lie inside buffer.
    auto* message = static_cast<std::uint8_t*>(buffer);
    tarn::base::store_u32(message, word);
    tarn::base::store_u32(message + 4, count);
    // Runs to i = count inclusive: the extra entry is the end of the last value and equals the
    // total.
    for (std::uint32_t i = 0; i <= count; ++i) {
        tarn::base::store_u32(message + 8 + 4 * std::size_t{i},
                              static_cast<std::uint32_t>(first + 4 * std::uint64_t{i}));
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        tarn::base::store_u32(message + first + 4 * std::size_t{i}, values[i]);
    }
    *length = static_cast<std::uint32_t>(total);
    return TARN_S_OK;
}

TARN_RESULT iodev_message_read_values(const void* request, std::size_t capacity,
                                      const std::uint8_t* widths, std::uint32_t count,
                                      TARN_IODEV_VALUES* args)
{
    if (args == nullptr || (count != 0 && widths == nullptr)) {
        return TARN_E_INVALID_POINTER;
    }
    *args = TARN_IODEV_VALUES{};
    // numbers has four slots and is indexed by the value's position, so a byte value uses up one
    // of the four too.
    if (count > 4) {
        return TARN_E_INVALID_ARGUMENTS;
    }
    TARN_IODEV_MESSAGE_VIEW view{};
    TARN_RESULT result = iodev_message_parse(request, capacity, &view);
    if (TARN_SUCCEEDED(result) && view.count > count) {
        result = TARN_E_INVALID_ARGUMENTS;
    }
    // Stopping at view.count leaves missing trailing values at the zeros set above.
    for (std::uint32_t i = 0; TARN_SUCCEEDED(result) && i < count && i < view.count; ++i) {
        const std::uint8_t* value = nullptr;
        std::uint32_t size = 0;
        result = iodev_message_value(&view, i, &value, &size);
        if (TARN_FAILED(result)) {
            break;
        }
        const std::uint8_t width = widths[i];
        if (width == 0) {
            // The byte value stands last.
            if (i + 1 != count) {
                result = TARN_E_INVALID_ARGUMENTS;
                break;
            }
            // data points into the request, so it must be used while those bytes stand. Its slot
            // in numbers stays 0.
            args->data = size != 0 ? value : nullptr;
            args->data_size = size;
            continue;
        }
        // The second test refuses a width such as 3 even when the value has that size, and keeps
        // the shift below at 56 bits or less.
        if (size != width || (width != 1 && width != 2 && width != 4 && width != 8)) {
            result = TARN_E_INVALID_ARGUMENTS;
            break;
        }
        std::uint64_t number = 0;
        for (std::uint32_t k = 0; k < width; ++k) {
            number |= std::uint64_t{value[k]} << (8 * k);
        }
        args->numbers[i] = number;
    }
    // Numbers read before the failing value are wiped, so a caller sees no half-read request.
    if (TARN_FAILED(result)) {
        *args = TARN_IODEV_VALUES{};
    }
    return result;
}
