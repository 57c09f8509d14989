#pragma once

#include <string>

#include "core/sig/channel_info.hpp"

namespace sig {

// The channel context a modem keeps for naming picture files and building events; its channel
// part is exactly what the sinks receive. Built in one expression, it names its base,
// {ChannelInfo{...}, dir}: given as bare braces, the base's strings are destroyed twice by g++ 12
// when making image_dir throws.
struct ModemContext : ChannelInfo {
    std::string image_dir;
};

}  // namespace sig
