// The transition table: for every slave, from the state it reports (online), the state the master
// last established (current) and the state requested for it, the state it goes to next and the
// steps of init-command transitions that take it there. Plain functions, no services.
#pragma once

#include "tarn/tarn_result.h"

#include <cstddef>
#include <cstdint>

// States by their table index, in the order the state machine compares them: N < B < I < P < S < O.
inline constexpr std::uint32_t TARN_TRANSITION_STATES = 6;
inline constexpr std::uint32_t TARN_TRANSITION_STEPS = 16;
inline constexpr std::uint32_t TARN_TRANSITION_CELLS =
    TARN_TRANSITION_STATES * TARN_TRANSITION_STATES * TARN_TRANSITION_STATES;
// The value that marks an invalid requested state.
inline constexpr std::uint32_t TARN_TRANSITION_INVALID_STATE = 16;
inline constexpr std::uint32_t TARN_TRANSITION_NEXT_TEXT = 2;
inline constexpr std::uint32_t TARN_TRANSITION_SET_TEXT = 64;
inline constexpr std::uint32_t TARN_TRANSITION_KEY_NAME = 40;

// One bit per transition code (BB ... OO), TARN_TRANSITION_MASK.
using TARN_TRANSITION_MASK = std::uint16_t;

struct TARN_TRANSITION_CELL {
    TARN_TRANSITION_MASK steps[TARN_TRANSITION_STEPS]; // ends at the first 0
    std::uint8_t next;                                 // TARN_STATE
};

struct TARN_TRANSITION_TABLE {
    TARN_TRANSITION_CELL cells[TARN_TRANSITION_CELLS];
};

// The texts the INI file set for the cells (empty: the built-in cell), from the read of the
// master's INI section until the table takes them at the master's start.
struct TARN_TRANSITION_TEXTS {
    char next_text[TARN_TRANSITION_CELLS][TARN_TRANSITION_NEXT_TEXT];
    char set_text[TARN_TRANSITION_CELLS][TARN_TRANSITION_SET_TEXT];
};

// The cells' INI key names, the same for every master, made once: the INI layer keeps pointers
// to them while it reads a section.
struct TARN_TRANSITION_KEYS {
    char next_key[TARN_TRANSITION_CELLS][TARN_TRANSITION_KEY_NAME];
    char set_key[TARN_TRANSITION_CELLS][TARN_TRANSITION_KEY_NAME];
};
const TARN_TRANSITION_KEYS* transition_keys();

// State to table index (6 for another value), to letter (0 for another value), letter to state
// (16 for another letter).
std::uint32_t transition_state_index(std::uint32_t state);
char transition_state_letter(std::uint32_t state);
std::uint32_t transition_letter_state(char letter);
// The state of a table index (0 ... 5).
std::uint32_t transition_index_state(std::uint32_t index);
// A pair of letters to its bit (0 for no code); a single bit back to its two states (both 0 for
// a value that is not exactly one bit).
TARN_TRANSITION_MASK transition_mask_of(char from, char to);
void transition_mask_states(std::uint32_t mask, std::uint32_t* from, std::uint32_t* to);
// The code of a single-bit mask as text ("IP"); null for a value that is not one bit.
const char* transition_mask_code(std::uint32_t mask);
// from << 8 | to of a mask's transition for the init-command report; 0 for BB, OO and masks of
// several transitions.
std::uint32_t transition_initcmd_transition_code(std::uint32_t mask);

// Parses an init-command-set text ("IP;PP", "IP,II;PP", "IPII"; ';' separates steps, ',' or
// nothing joins codes; '"' or the end stops) into count step masks; 0x802B for a pair that is no
// code, a lone letter or more than count steps.
TARN_RESULT transition_parse_initcmd_set(const char* text, TARN_TRANSITION_MASK* steps,
                                         std::uint32_t count);
// Writes the steps as text, ';' between steps, ',' between the codes of one step.
void transition_format_initcmd_set(const TARN_TRANSITION_MASK* steps, std::uint32_t count,
                                   char* buffer, std::size_t size);
// The INI key of a cell (number online * 36 + current * 6 + requested):
// "transitiontable[%c][%c][%c].next" or ".initcmdset".
void transition_cell_key(std::uint32_t cell, bool next, char* buffer, std::size_t size);

// The cell of (online, current, requested); null when a state has no index.
TARN_TRANSITION_CELL* transition_table_cell(TARN_TRANSITION_TABLE* table, std::uint32_t online,
                                            std::uint32_t current, std::uint32_t requested);
const TARN_TRANSITION_CELL* transition_table_cell(const TARN_TRANSITION_TABLE* table,
                                                  std::uint32_t online, std::uint32_t current,
                                                  std::uint32_t requested);
// Its next state; a state without a cell keeps the current state.
std::uint32_t transition_table_next(const TARN_TRANSITION_TABLE* table, std::uint32_t online,
                                    std::uint32_t current, std::uint32_t requested);
// Fills every cell with the built-in next state and steps (requested N: next N, no steps).
TARN_RESULT transition_build_default_table(TARN_TRANSITION_TABLE* table);
// The built-in table, made once and shared by the masters whose INI section changes no cell.
const TARN_TRANSITION_TABLE* transition_default_table();
// Empties the texts.
void transition_prepare_texts(TARN_TRANSITION_TEXTS* texts);
// Applies the texts the INI file set to the cells, in cell order; 0x802B at the first faulty
// one (cells before it stay changed).
TARN_RESULT transition_parse_table(TARN_TRANSITION_TABLE* table,
                                   const TARN_TRANSITION_TEXTS* texts);
