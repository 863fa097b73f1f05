// Event texts: how a module gives its events their texts. SVC_EVENTHANDLER_FORMAT_MESSAGE is a
// hook chain through which the event handler asks every module for the text of a code; a module
// answers from one table of its codes and their texts, and this header holds the one way of
// matching a code to a line and writing the line's text.
//
//     constexpr TarnEventText kTexts[] = {
//         {0x40480001, "Load configuration: start"},
//         {0x40480002, "Load configuration: data portion, size = %u"},
//         {0x10480005, nullptr, detach_failed_text}, // a text that needs more than the parameters
//     };
//     constexpr TARN_MODULE_REGISTRATION kRegistrations[] = {
//         registrar_hook<SVC_EVENTHANDLER_FORMAT_MESSAGE, event_text_hook<kTexts>>(
//             TARN_ENV_KIND_ROOT | TARN_ENV_KIND_MASTER),
//     };
//
// A format is printf's over the event's three parameters as unsigned numbers, in the order p1,
// p2, p3 (a format that needs fewer uses the first ones): integer conversions only. A line whose
// text needs more (a name for a number, a parameter taken apart) names a writer instead, which
// writes as snprintf does. A line matches when the event's code and the line's code agree in the
// bits of the line's mask (all bits unless said; a code without its severity bits, or a range of
// message indices, with a narrower mask); the first line that matches writes the text.
#pragma once

#include "core/env/env.h"
#include "tarn/tarn_events.h"
#include "tarn/tarn_types.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

struct TarnEventText {
    std::uint32_t code;
    const char* format; // over (p1, p2, p3) as unsigned; null when the writer writes the text
    int (*write)(const TARN_EVENT& event, char* text, std::size_t size) = nullptr;
    std::uint32_t mask = 0xFFFFFFFFu; // the bits of the code that must agree
};

// How a text is cut to the caller's buffer: at most size - 1 characters and the terminator, or
// at most size characters, terminated only when there is room.
enum class TarnEventTextFit { kTerminated, kFilled };

// The longest text a line writes; anything longer is cut there.
inline constexpr std::size_t TARN_EVENT_TEXT_MAX = 511;

// Writes the text of the first line that matches the event's code into the buffer and its length
// into *length; true when a line matched. A code that no line matches, a null event, buffer or
// length, and (kTerminated) a size of 0 leave buffer and length as they are.
inline bool event_text_format(const TARN_EVENT* event, const TarnEventText* table,
                              std::size_t count, char* buffer, std::uint32_t size,
                              std::uint32_t* length,
                              TarnEventTextFit fit = TarnEventTextFit::kTerminated)
{
    if (event == nullptr || buffer == nullptr || length == nullptr ||
        (fit == TarnEventTextFit::kTerminated && size == 0)) {
        return false;
    }
    const TarnEventText* line = nullptr;
    for (std::size_t i = 0; i < count && line == nullptr; ++i) {
        if (((event->code ^ table[i].code) & table[i].mask) == 0) {
            line = &table[i];
        }
    }
    if (line == nullptr) {
        return false;
    }
    char text[TARN_EVENT_TEXT_MAX + 1];
    int written = -1;
    if (line->format != nullptr) {
        // The formats are the table's constants, of integer conversions over the parameters.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        written = std::snprintf(text, sizeof(text), line->format, static_cast<unsigned>(event->p1),
                                static_cast<unsigned>(event->p2),
                                static_cast<unsigned>(event->p3));
#pragma GCC diagnostic pop
    } else if (line->write != nullptr) {
        written = line->write(*event, text, sizeof(text));
    }
    if (written < 0) {
        return false;
    }
    std::uint32_t cut = static_cast<std::uint32_t>(written) < TARN_EVENT_TEXT_MAX
                            ? static_cast<std::uint32_t>(written)
                            : static_cast<std::uint32_t>(TARN_EVENT_TEXT_MAX);
    if (fit == TarnEventTextFit::kTerminated) {
        cut = cut < size ? cut : size - 1;
        std::memcpy(buffer, text, cut);
        buffer[cut] = '\0';
    } else {
        cut = cut < size ? cut : size;
        std::memcpy(buffer, text, cut);
        if (cut < size) {
            buffer[cut] = '\0';
        }
    }
    *length = cut;
    return true;
}

// A module's hook on SVC_EVENTHANDLER_FORMAT_MESSAGE over its table; every handler of the chain
// returns 0.
template <const auto& Table, TarnEventTextFit Fit = TarnEventTextFit::kTerminated>
TARN_RESULT event_text_hook(TARN_ENV*, void*, const TARN_EVENT* event, char* buffer,
                            std::uint32_t size, std::uint32_t* length)
{
    event_text_format(event, std::data(Table), std::size(Table), buffer, size, length, Fit);
    return TARN_S_OK;
}
