#pragma once
// Everything of the metrics library in one include.
#include "metrics/desc.h"
#include "metrics/opts.h"
#include "metrics/registry.h"
#include "metrics/summary.h"
#include "metrics/text.h"
#include "metrics/value.h"
#include "metrics/vec.h"
