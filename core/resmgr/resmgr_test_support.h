// Test support for code that reaches the resource manager: the library settings the client reads
// its location and the performance-measure switch from.
#pragma once

#include "tarn/tarn_ini.h"

#include <cstdint>
#include <cstdio>
#include <string>

// Points the library settings at the endpoint and sets "DisablePerformanceMeasure"; the
// measurement counts as not yet started.
inline void point_settings_at(const std::string& endpoint,
                              std::uint32_t disable_performance_measure)
{
    TARN_INI_PARAMS* settings = TarnGetINIParamsEx();
    std::snprintf(settings->resource_manager_location, sizeof(settings->resource_manager_location),
                  "%s", endpoint.c_str());
    settings->disable_performance_measure = disable_performance_measure;
    settings->performance_measurement_started = 0;
}
