// The crypto layer's schema enumerations and records come from the
// generated schema code; this header adds the name lookup used in messages.
#pragma once

#include "yapi/yapi-types-crypto.h"

// Name of an enumeration value, or "(invalid)" for a value outside it.
const char *ycrypto_enum_str(const EnumLookupTable *lookup, int value);
