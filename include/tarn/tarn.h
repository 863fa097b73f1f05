/* The master library's whole C interface. Pure C; every function is marked TARN_API. */
#ifndef TARN_H
#define TARN_H

#include "tarn/tarn_types.h"
#include "tarn/tarn_result.h"
#include "tarn/tarn_datatype.h"
#include "tarn/tarn_os.h"
#include "tarn/tarn_sync.h"
#include "tarn/tarn_syncobj.h"
#include "tarn/tarn_events.h"
#include "tarn/tarn_ini.h"
#include "tarn/tarn_files.h"
#include "tarn/tarn_master.h"
#include "tarn/tarn_context.h"
#include "tarn/tarn_netdrv.h"
#include "tarn/tarn_framelogger.h"
#include "tarn/tarn_pi.h"
#include "tarn/tarn_config.h"
#include "tarn/tarn_trace.h"
#include "tarn/tarn_users.h"
#include "tarn/tarn_connection.h"
#include "tarn/tarn_pivars.h"
#include "tarn/tarn_pirequest.h"
#include "tarn/tarn_mastercommand.h"
#include "tarn/tarn_recovery.h"
#include "tarn/tarn_cyclic.h"
#include "tarn/tarn_slaves.h"
#include "tarn/tarn_eeprom.h"
#include "tarn/tarn_slaveaccess.h"
#include "tarn/tarn_slavememory.h"
#include "tarn/tarn_watchdog.h"

#endif /* TARN_H */
