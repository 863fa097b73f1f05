#include "sim/description/description.h"

namespace tarn::sim {

bool load_segment_description_text(const std::string&, const std::string&, const std::string& name,
                                   const DescriptionOptions&, SegmentDescription&,
                                   std::string& error)
{
    error = name + ":1: segment descriptions cannot be read yet";
    return false;
}

bool load_segment_description(const std::string& path, const DescriptionOptions& options,
                              SegmentDescription& out, std::string& error)
{
    return load_segment_description_text("", "", path, options, out, error);
}

bool load_segment_description(const std::string& path, SegmentDescription& out, std::string& error)
{
    return load_segment_description(path, DescriptionOptions{}, out, error);
}

} // namespace tarn::sim
