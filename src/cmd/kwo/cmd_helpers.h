// Small helpers shared by the commands.
#pragma once

#include "base/strings.h"

namespace kwo::cmd {

// The list rule of options and settings lives in base so the configuration loader shares it.
using kwo::splitCSV;

}  // namespace kwo::cmd
