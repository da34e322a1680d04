#pragma once

#include <string>

#include "native_registry.h"

// Names as UTF-8 on both sides: the service's code page is UTF-8; on the platform the wide
// functions take the same characters whatever the ANSI code page.
// The probe's calls that take a name, through whichever functions read it as UTF-8.
LONG utf8_create(HKEY parent, const char* path, HKEY* key);
LONG utf8_open(HKEY parent, const char* path, HKEY* key);
LONG utf8_set(HKEY key, const char* name);
LONG utf8_query(HKEY key, const char* name);
// Removes a key and everything below it.
void utf8_delete_tree(HKEY parent, const char* name);
bool utf8_value_at(HKEY key, DWORD index, std::string* name);
