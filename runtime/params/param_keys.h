// The parameter interface on the side of a module with keys: one fixed table of its keys, and the
// three handlers of the interface's events that every such module needs, walking that table.
//
// A module hooks SVC_PARAM_ENUM_NAMES, SVC_PARAM_GET_TEXT, SVC_PARAM_SET_TEXT and
// SVC_PARAM_DESCRIBE in the WORK executor environments and answers each from its table with the
// functions below, handing them the record its values live in.
#pragma once

#include "core/env/env.h"
#include "runtime/params/params_services.h"

#include <cstddef>
#include <cstdint>

// One key: its name, its description (null: it has none) and how its current value is written as
// text into a buffer of the given size (always terminated).
struct TARN_PARAM_KEY {
    const char* name;
    const char* description;
    void (*text)(const void* owner, char* buffer, std::uint32_t size);
};

// SVC_PARAM_ENUM_NAMES over the table: the key at *position 0 is copied, NUL-padded, and *result
// becomes 0; every key counts *position down.
void param_keys_enum(const TARN_PARAM_KEY* keys, std::size_t count, std::int32_t* position,
                     char* buffer, std::uint32_t size, TARN_RESULT* result);
// SVC_PARAM_GET_TEXT over the table: nothing when *handled is set or the name is none of the
// table's; else *handled = 1, the value's text in the buffer and *result = 0.
void param_keys_get_text(const TARN_PARAM_KEY* keys, std::size_t count, const void* owner,
                         const char* name, char* buffer, std::uint32_t size, std::uint8_t* handled,
                         TARN_RESULT* result);
// SVC_PARAM_DESCRIBE over the table, as get_text with the description (empty when none).
void param_keys_describe(const TARN_PARAM_KEY* keys, std::size_t count, const char* name,
                         char* buffer, std::uint32_t size, std::uint8_t* handled,
                         TARN_RESULT* result);

// A request of the parameters channel as the channel reads it: the text of a request variable of
// size bytes, ending at its first NUL or at its last byte, copied into key (size bytes), and the
// list position it names (an unsigned decimal number as the run-time library converts it:
// leading blanks and a sign accepted, stopping at the first other character, 0 without digits).
// A number beyond the largest position, and a negative one, which that conversion wraps around,
// is the largest position: it names no key, and counting it down past every key cannot overflow.
void param_request_text(const char* request, std::size_t size, char* key);
std::int32_t param_request_position(const char* text);

// The four handlers of a module's keys, for its registration table: Owner finds the record the
// values live in from the WORK environment and the module's context there (null: none, nothing
// is read). Setting from text is accepted and ignored.
//
//     using Params = TarnParamHandlers<kParamKeys, std::size(kParamKeys), owner_of>;
//     registrar_hook<SVC_PARAM_ENUM_NAMES, Params::enum_names>(TARN_ENV_KIND_WORK), ...
template <const TARN_PARAM_KEY* Keys, std::size_t Count,
          const void* (*Owner)(TARN_ENV* env, void* context)>
struct TarnParamHandlers {
    static TARN_RESULT enum_names(TARN_ENV*, void*, std::int32_t* position, char* buffer,
                                  std::uint32_t size, TARN_ASYNC_REQUEST**, TARN_RESULT* result)
    {
        param_keys_enum(Keys, Count, position, buffer, size, result);
        return TARN_S_OK;
    }
    static TARN_RESULT get_text(TARN_ENV* env, void* context, const char* name, char* buffer,
                                std::uint32_t size, std::uint8_t* handled, TARN_ASYNC_REQUEST**,
                                TARN_RESULT* result)
    {
        const void* owner = Owner(env, context);
        if (owner != nullptr) {
            param_keys_get_text(Keys, Count, owner, name, buffer, size, handled, result);
        }
        return TARN_S_OK;
    }
    static TARN_RESULT set_text(TARN_ENV*, void*, const char*, char*, std::uint32_t, std::uint8_t*,
                                TARN_ASYNC_REQUEST**, TARN_RESULT*)
    {
        return TARN_S_OK;
    }
    static TARN_RESULT describe(TARN_ENV*, void*, const char* name, char* buffer,
                                std::uint32_t size, std::uint8_t* handled, TARN_ASYNC_REQUEST**,
                                TARN_RESULT* result)
    {
        param_keys_describe(Keys, Count, name, buffer, size, handled, result);
        return TARN_S_OK;
    }
};
