#pragma once
// Everything of the metrics library in one include. Typical use:
//
//   static auto calls = metrics::NewCounterVec(
//       {.name = "busrpc_client_calls_count", .help = "The count of calls made by the client.",
//        .const_labels = {{"service", "Broker"}}},
//       {"method", "encoding", "result_type"});
//   metrics::DefaultRegistry()->MustRegister({calls});
//   calls->WithLabelValues("Output", "protobuf", "success").Inc();
//
// and for a scrape: metrics::GatherText(*metrics::DefaultRegistry(), text),
// served with metrics::kTextContentType.
#include "metrics/desc.h"
#include "metrics/opts.h"
#include "metrics/registry.h"
#include "metrics/summary.h"
#include "metrics/text.h"
#include "metrics/value.h"
#include "metrics/vec.h"
