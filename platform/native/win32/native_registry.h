// The platform's registry functions under their own names: advapi32's.
#pragma once

#include <windows.h>
