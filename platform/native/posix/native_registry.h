// The platform's registry functions under their own names: our registry service's, declared
// with the same names and 32-bit types.
#pragma once

#include "quorvel_registry.h"
