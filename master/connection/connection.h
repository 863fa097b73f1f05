// The master's connection to its adapters (module 3): attach, detach, connect and disconnect over
// the router's channels, the offline cycle, the external cycle time, the information services and
// the request handlers of remote IO-device clients. Its services are in connection_services.h.
//
// Who calls what: the library's module list calls connection_module_entry once on the root
// environment, right after the master module's entry; every handler then runs as
// connection_services.h says.
#pragma once

#include "core/env/env.h"
#include "master/connection/connection_services.h"

#include <cstdint>

struct TARN_MASTER_DESCRIPTOR;

// Module entry: records the tables of every part of the connection under module 3.
TARN_RESULT connection_module_entry(TARN_ENV* env, void* module_context);

// The parts' own tables, recorded by the entry.
TARN_RESULT connection_record_link(TARN_ENV* env);
TARN_RESULT connection_record_offline(TARN_ENV* env);
TARN_RESULT connection_record_info(TARN_ENV* env);
TARN_RESULT connection_record_remote(TARN_ENV* env);

// The offline timer after a change of the link or of cyclic operation: started while the master's
// status copy says connected, not cyclic and not paced by transmit stamps, stopped otherwise. A
// failure to start it is stored in last_result and returned.
TARN_RESULT connection_update_offline_timer(TARN_ENV* env, TARN_MASTER_DESCRIPTOR* master);

// The texts of the about document's fields that depend on the build.
inline constexpr char TARN_CONNECTION_PRODUCT[] = "tarn EtherCAT master";
inline constexpr char TARN_CONNECTION_COPYRIGHT[] = "Copyright the tarn authors";
inline constexpr char TARN_CONNECTION_OWNER[] = "the tarn authors";
// The about document's size that a caller asking with size 0 is told to use.
inline constexpr std::uint32_t TARN_CONNECTION_ABOUT_SIZE = 2048;
