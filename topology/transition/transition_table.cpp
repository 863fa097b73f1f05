// The transition table (transition_table.h).
#include "topology/transition/transition_table.h"

#include <cstdio>
#include <cstring>

namespace {

// Table index to state and letter.
constexpr std::uint32_t kStates[TARN_TRANSITION_STATES] = {0, 3, 1, 2, 4, 8};
// Runs parallel to kStates: one position names the same state in both, so index 3 is state 2 and
// letter 'P'. The extra element holds the terminator, which the letter search never reaches.
constexpr char kLetters[TARN_TRANSITION_STATES + 1] = "NBIPSO";

// A pair of letters and its bit. The third character is the terminator, so transition_mask_code
// can hand text out as a C string.
struct Code {
    char text[3];
    TARN_TRANSITION_MASK bit;
};
// Each pair has its own bit, so one step can hold several. The order here is the order in which
// transition_format_initcmd_set writes the codes of a step. A pair that is absent, such as "BP" or
// one with N, is refused by the parser.
constexpr Code kCodes[] = {
    {"BB", 0x0001}, {"BI", 0x0002}, {"IB", 0x0004}, {"II", 0x0008},
    {"IP", 0x0010}, {"PI", 0x0020}, {"PP", 0x0040}, {"PS", 0x0080},
    {"SI", 0x0100}, {"SP", 0x0200}, {"SS", 0x0400}, {"SO", 0x0800},
    {"OI", 0x1000}, {"OP", 0x2000}, {"OS", 0x4000}, {"OO", 0x8000},
};

// The built-in cells: for each online and current state, the next state and set for requested
// B, I, P, S, O ("" no commands).
struct Entry {
    char next;
    const char* set;
};
// Five entries, as requested N has no column: table index r is found at requested[r - 1].
struct Row {
    Entry requested[5];
};
constexpr Row kDefault[TARN_TRANSITION_STATES][TARN_TRANSITION_STATES] = {
    // online N: keeps the current state.
    {{{{'N', ""}, {'N', ""}, {'N', ""}, {'N', ""}, {'N', ""}}},
     {{{'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}}},
     {{{'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}}},
     {{{'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}}},
     {{{'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}}},
     {{{'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}}}},
    // online B
    {{{{'I', "BI;II"}, {'I', "BI;II"}, {'I', "BI;II"}, {'I', "BI;II"}, {'I', "BI;II"}}},
     {{{'B', ""}, {'I', "BI;II"}, {'I', "BI;II"}, {'I', "BI;II"}, {'I', "BI;II"}}},
     {{{'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}}},
     {{{'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}}},
     {{{'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}}},
     {{{'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}, {'B', ""}}}},
    // online I
    {{{{'I', "II"}, {'I', "II"}, {'I', "II"}, {'I', "II"}, {'I', "II"}}},
     {{{'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}}},
     {{{'B', "IB;BB"}, {'I', ""}, {'P', "IP;PP"}, {'P', "IP;PP"}, {'P', "IP;PP"}}},
     {{{'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}}},
     {{{'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}}},
     {{{'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}, {'I', ""}}}},
    // online P
    {{{{'I', "PI;II"}, {'I', "PI;II"}, {'I', "PI;II"}, {'I', "PI;II"}, {'I', "PI;II"}}},
     {{{'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}}},
     {{{'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}}},
     {{{'I', "PI;II"}, {'I', "PI;II"}, {'P', ""}, {'S', "PS;SS"}, {'S', "PS;SS"}}},
     {{{'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}}},
     {{{'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}, {'P', ""}}}},
    // online S
    {{{{'I', "SI;II"}, {'I', "SI;II"}, {'I', "SI;II"}, {'I', "SI;II"}, {'I', "SI;II"}}},
     {{{'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}}},
     {{{'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}}},
     {{{'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}}},
     {{{'I', "SI;II"}, {'I', "SI;II"}, {'P', "SP;PP"}, {'S', ""}, {'O', "SO;OO"}}},
     {{{'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}, {'S', ""}}}},
    // online O
    {{{{'I', "OI;II"}, {'I', "OI;II"}, {'I', "OI;II"}, {'I', "OI;II"}, {'I', "OI;II"}}},
     {{{'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}}},
     {{{'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}}},
     {{{'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}}},
     {{{'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}, {'O', ""}}},
     {{{'I', "OI;II"}, {'I', "OI;II"}, {'P', "OP;PP"}, {'S', "OS;SS"}, {'O', ""}}}},
};

} // namespace

std::uint32_t transition_state_index(std::uint32_t state)
{
    // The state values are neither contiguous nor in table order, so they have to be searched:
    // state 3 gives index 1.
    for (std::uint32_t i = 0; i < TARN_TRANSITION_STATES; ++i) {
        if (kStates[i] == state) {
            return i;
        }
    }
    // One past the last index stands for "not found"; callers compare with TARN_TRANSITION_STATES
    // before they index anything.
    return TARN_TRANSITION_STATES;
}

char transition_state_letter(std::uint32_t state)
{
    const std::uint32_t index = transition_state_index(state);
    return index < TARN_TRANSITION_STATES ? kLetters[index] : '\0';
}

std::uint32_t transition_letter_state(char letter)
{
    // The match is case-sensitive and bounded by the state count, so 'p' and '\0' both end as the
    // invalid state.
    for (std::uint32_t i = 0; i < TARN_TRANSITION_STATES; ++i) {
        if (kLetters[i] == letter) {
            return kStates[i];
        }
    }
    return TARN_TRANSITION_INVALID_STATE;
}

std::uint32_t transition_index_state(std::uint32_t index)
{
    return index < TARN_TRANSITION_STATES ? kStates[index] : TARN_TRANSITION_INVALID_STATE;
}

TARN_TRANSITION_MASK transition_mask_of(char from, char to)
{
    for (const Code& code : kCodes) {
        if (code.text[0] == from && code.text[1] == to) {
            return code.bit;
        }
    }
    return 0;
}

void transition_mask_states(std::uint32_t mask, std::uint32_t* from, std::uint32_t* to)
{
    *from = 0;
    *to = 0;
    // Compares the whole mask rather than testing bits, so 0x0018 (II and IP) matches no entry and
    // both outputs stay 0. No code contains N, whose state is 0, so a 0 in from can only mean that
    // nothing matched.
    for (const Code& code : kCodes) {
        if (code.bit == mask) {
            *from = transition_letter_state(code.text[0]);
            *to = transition_letter_state(code.text[1]);
            return;
        }
    }
}

const char* transition_mask_code(std::uint32_t mask)
{
    for (const Code& code : kCodes) {
        if (code.bit == mask) {
            // Points into the constant table: valid for the whole run, and not the caller's to
            // free.
            return code.text;
        }
    }
    return nullptr;
}

std::uint32_t transition_initcmd_transition_code(std::uint32_t mask)
{
    std::uint32_t from = 0;
    std::uint32_t to = 0;
    transition_mask_states(mask, &from, &to);
    // Of the pairs that stay in one state, II, PP and SS (states 1, 2 and 4) pass; BB (3) and OO
    // (8) do not.
    if (from == 0 || (from == to && from != 1 && from != 2 && from != 4)) {
        return 0; // several transitions, BB or OO
    }
    // IP, from 1 to 2, gives 0x0102.
    return from << 8 | to;
}

TARN_RESULT transition_parse_initcmd_set(const char* text, TARN_TRANSITION_MASK* steps,
                                         std::uint32_t count)
{
    // Every step is cleared first, so a shorter text leaves zeros behind its last step, and the
    // first zero ends the list. A text that fills all count steps leaves no zero, so readers must
    // stop at count as well.
    for (std::uint32_t i = 0; i < count; ++i) {
        steps[i] = 0;
    }
    std::uint32_t k = 0;
    // The loop has no increment of its own: a separator takes one character, a code two.
    for (std::size_t i = 0; text[i] != '\0' && text[i] != '"';) {
        const char c = text[i];
        if (c == ';') {
            // Counted at the separator, before another code is stored. With 16 steps the sixteenth
            // ';' fails, even if nothing follows it.
            if (++k >= count) {
                return TARN_E_CONFIG_VERIFICATION;
            }
            ++i;
        } else if (c == ',') {
            ++i;
        } else {
            // The second character can be read because c is not the terminator. For a lone letter
            // it is '\0', which belongs to no code, so the text is refused.
            const TARN_TRANSITION_MASK bit = transition_mask_of(c, text[i + 1]);
            if (bit == 0) {
                return TARN_E_CONFIG_VERIFICATION;
            }
            // ORed in, so a repeated code changes nothing and the order within a step is lost. The
            // cast undoes the promotion to int.
            steps[k] = static_cast<TARN_TRANSITION_MASK>(steps[k] | bit);
            i += 2;
        }
    }
    return TARN_S_OK;
}

void transition_format_initcmd_set(const TARN_TRANSITION_MASK* steps, std::uint32_t count,
                                   char* buffer, std::size_t size)
{
    std::size_t used = 0;
    auto put = [&](char c) {
        // Keeps one byte for the terminator. Characters that do not fit are dropped without a sign
        // to the caller.
        if (used + 1 < size) {
            buffer[used++] = c;
        }
    };
    // An empty step ends the output even if later steps are set: ";PP" parses to an empty step and
    // PP, and is written back as an empty text.
    for (std::uint32_t k = 0; k < count && steps[k] != 0; ++k) {
        if (k != 0) {
            put(';');
        }
        bool first = true;
        for (const Code& code : kCodes) {
            if ((steps[k] & code.bit) != 0) {
                if (!first) {
                    put(',');
                }
                put(code.text[0]);
                put(code.text[1]);
                first = false;
            }
        }
    }
    // With size 0 the buffer is not touched at all.
    if (size != 0) {
        buffer[used] = '\0';
    }
}

TARN_TRANSITION_CELL* transition_table_cell(TARN_TRANSITION_TABLE* table, std::uint32_t online,
                                            std::uint32_t current, std::uint32_t requested)
{
    const std::uint32_t o = transition_state_index(online);
    const std::uint32_t c = transition_state_index(current);
    const std::uint32_t r = transition_state_index(requested);
    if (o >= TARN_TRANSITION_STATES || c >= TARN_TRANSITION_STATES ||
        r >= TARN_TRANSITION_STATES) {
        return nullptr;
    }
    // Online varies slowest, requested fastest: (I, I, P) has indices 2, 2, 3 and so cell 2 * 36 +
    // 2 * 6 + 3 = 87. The default build, the key names and the INI texts use the same numbering,
    // so it can only change in all of them together.
    return &table->cells[o * 36 + c * 6 + r];
}

const TARN_TRANSITION_CELL* transition_table_cell(const TARN_TRANSITION_TABLE* table,
                                                  std::uint32_t online, std::uint32_t current,
                                                  std::uint32_t requested)
{
    const std::uint32_t o = transition_state_index(online);
    const std::uint32_t c = transition_state_index(current);
    const std::uint32_t r = transition_state_index(requested);
    if (o >= TARN_TRANSITION_STATES || c >= TARN_TRANSITION_STATES ||
        r >= TARN_TRANSITION_STATES) {
        return nullptr;
    }
    // The same index calculation as in the overload above; the two must stay equal.
    return &table->cells[o * 36 + c * 6 + r];
}

std::uint32_t transition_table_next(const TARN_TRANSITION_TABLE* table, std::uint32_t online,
                                    std::uint32_t current, std::uint32_t requested)
{
    const TARN_TRANSITION_CELL* cell = transition_table_cell(table, online, current, requested);
    return cell != nullptr ? cell->next : current;
}

const TARN_TRANSITION_TABLE* transition_default_table()
{
    // The lambda runs at the first call only, and the language makes concurrent first callers wait
    // for it. The table has static storage, so the pointer stays valid and is not to be freed.
    static const TARN_TRANSITION_TABLE* const table = [] {
        static TARN_TRANSITION_TABLE built{};
        transition_build_default_table(&built);
        return &built;
    }();
    return table;
}

TARN_RESULT transition_build_default_table(TARN_TRANSITION_TABLE* table)
{
    for (std::uint32_t o = 0; o < TARN_TRANSITION_STATES; ++o) {
        for (std::uint32_t c = 0; c < TARN_TRANSITION_STATES; ++c) {
            for (std::uint32_t r = 0; r < TARN_TRANSITION_STATES; ++r) {
                TARN_TRANSITION_CELL& cell = table->cells[o * 36 + c * 6 + r];
                // kDefault has no column for requested N; handling it here also keeps r - 1 below
                // from wrapping.
                if (r == 0) {
                    cell.next = 0;
                    std::memset(cell.steps, 0, sizeof(cell.steps));
                    continue;
                }
                // Requested P, index 3, reads requested[2].
                const Entry& entry = kDefault[o][c].requested[r - 1];
                cell.next = static_cast<std::uint8_t>(transition_letter_state(entry.next));
                const TARN_RESULT result =
                    transition_parse_initcmd_set(entry.set, cell.steps, TARN_TRANSITION_STEPS);
                if (TARN_FAILED(result)) {
                    // Cells already built stay filled; the rest of the table is as the caller
                    // passed it.
                    return result;
                }
            }
        }
    }
    return TARN_S_OK;
}

void transition_cell_key(std::uint32_t cell, bool next, char* buffer, std::size_t size)
{
    // Undoes the cell number: 87 gives 87 / 36 = 2, 87 / 6 = 14 and 14 % 6 = 2, then 87 % 6 = 3,
    // so [I][I][P]. The remainders keep the letters in range for any number.
    const std::uint32_t o = (cell / 36) % TARN_TRANSITION_STATES;
    const std::uint32_t c = (cell / 6) % TARN_TRANSITION_STATES;
    const std::uint32_t r = cell % TARN_TRANSITION_STATES;
    if (next) {
        std::snprintf(buffer, size, "transitiontable[%c][%c][%c].next", kLetters[o], kLetters[c],
                      kLetters[r]);
    } else {
        std::snprintf(buffer, size, "transitiontable[%c][%c][%c].initcmdset", kLetters[o],
                      kLetters[c], kLetters[r]);
    }
}

void transition_prepare_texts(TARN_TRANSITION_TEXTS* texts)
{
    // Clearing the first character is enough, because transition_parse_table takes a text as empty
    // by that character alone.
    for (std::uint32_t i = 0; i < TARN_TRANSITION_CELLS; ++i) {
        texts->next_text[i][0] = '\0';
        texts->set_text[i][0] = '\0';
    }
}

const TARN_TRANSITION_KEYS* transition_keys()
{
    // Built once at the first call, in static storage, so pointers to the names stay valid between
    // section reads.
    static const TARN_TRANSITION_KEYS* const keys = [] {
        static TARN_TRANSITION_KEYS made{};
        for (std::uint32_t i = 0; i < TARN_TRANSITION_CELLS; ++i) {
            transition_cell_key(i, true, made.next_key[i], sizeof(made.next_key[i]));
            transition_cell_key(i, false, made.set_key[i], sizeof(made.set_key[i]));
        }
        return &made;
    }();
    return keys;
}

TARN_RESULT transition_parse_table(TARN_TRANSITION_TABLE* table,
                                   const TARN_TRANSITION_TEXTS* texts)
{
    for (std::uint32_t i = 0; i < TARN_TRANSITION_CELLS; ++i) {
        TARN_TRANSITION_CELL& cell = table->cells[i];
        // The next state and the steps of a cell are replaced independently; a text for one leaves
        // the other built in. Only the first letter is looked at, and 'N' is accepted, since its
        // state 0 is not the invalid value.
        if (texts->next_text[i][0] != '\0') {
            const std::uint32_t state = transition_letter_state(texts->next_text[i][0]);
            if (state == TARN_TRANSITION_INVALID_STATE) {
                return TARN_E_CONFIG_VERIFICATION;
            }
            cell.next = static_cast<std::uint8_t>(state);
        }
        if (texts->set_text[i][0] != '\0') {
            // The parser clears the steps before it reads, so the text replaces the built-in steps
            // instead of adding to them. If it fails, this cell has already lost its old steps and
            // may have its new next state.
            const TARN_RESULT result =
                transition_parse_initcmd_set(texts->set_text[i], cell.steps, TARN_TRANSITION_STEPS);
            if (TARN_FAILED(result)) {
                return result;
            }
        }
    }
    return TARN_S_OK;
}
