// The package format services the capture builds on.
#pragma once

#include "frontend/image/canonical_json.h"
#include "frontend/image/image_paths.h"
#include "frontend/image/network_section.h"
#include "frontend/image/package_index.h"
#include "frontend/image/package_manifest.h"
