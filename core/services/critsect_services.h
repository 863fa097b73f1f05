// Services of the named critical sections (module 0x15), declared and implemented in the root and
// in every master environment (priority 127). Any thread may call them; ENTER blocks until the
// section is free.
#pragma once

#include "core/env/env.h"

#include <cstdint>

inline constexpr std::uint32_t TARN_MODULE_CRITSECT = 0x15;

// The OS layer's recursive critical section (core/os/os.h).
struct TARN_CRITICAL_SECTION;

// (name, out section): 0, or 0x8015 when no section could be made (or out is null). The section
// keeps the name pointer, which must outlive it.
inline constexpr Service<0x150000, const char*, TARN_CRITICAL_SECTION**> SVC_CRITSECT_CREATE{};
// (section): 0 when entered, 0x803F when someone holds it or waits for it.
inline constexpr Service<0x150001, TARN_CRITICAL_SECTION*> SVC_CRITSECT_TRY_ENTER{};
// (section): 0 once entered; waits without limit.
inline constexpr Service<0x150002, TARN_CRITICAL_SECTION*> SVC_CRITSECT_ENTER{};
// (section): 0.
inline constexpr Service<0x150003, TARN_CRITICAL_SECTION*> SVC_CRITSECT_LEAVE{};
// (section): 0; the section is gone.
inline constexpr Service<0x150004, TARN_CRITICAL_SECTION*> SVC_CRITSECT_DELETE{};
