#pragma once
// Registries: where collectors are registered and gathered from for a
// scrape. The process has one default registry; components may own more,
// and a Gatherers merges several into one exposition.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "metrics/desc.h"

namespace vesk::metrics {

// Registering a collector whose descriptions are already registered by an
// equal collector. `existing` is the one registered first, so a caller can
// go on with it.
struct AlreadyRegisteredError : utils::ErrorNode {
  std::shared_ptr<Collector> existing;
  std::shared_ptr<Collector> attempted;
};

class Registerer {
 public:
  virtual ~Registerer() = default;
  // Fails for an invalid description, a description that clashes with a
  // registered one (same name and constant label values; or same name with
  // other label names or help), or an already registered collector.
  virtual utils::Error Register(std::shared_ptr<Collector> c) = 0;
  // False when c was not registered.
  virtual bool Unregister(const std::shared_ptr<Collector>& c) = 0;
  // Registers each; raises the first failure.
  void MustRegister(std::initializer_list<std::shared_ptr<Collector>> cs);
};

class Gatherer {
 public:
  virtual ~Gatherer() = default;
  // Families sorted by name, each metric list sorted by labels. What could
  // be gathered is in out even when an error is returned.
  virtual utils::Error Gather(std::vector<MetricFamily>& out) = 0;
};

class Registry : public Registerer, public Gatherer {
 public:
  utils::Error Register(std::shared_ptr<Collector> c) override;
  bool Unregister(const std::shared_ptr<Collector>& c) override;
  utils::Error Gather(std::vector<MetricFamily>& out) override;

 private:
  std::shared_mutex mu_;
  std::unordered_map<uint64_t, std::shared_ptr<Collector>> by_id_;  // checked, by collector id
  std::unordered_map<uint64_t, bool> desc_ids_;
  std::unordered_map<std::string, uint64_t> dim_hashes_;  // family name -> dim hash
  std::vector<std::shared_ptr<Collector>> unchecked_;
};

std::shared_ptr<Registry> NewRegistry();
// The process-wide registry.
const std::shared_ptr<Registry>& DefaultRegistry();

// Several gatherers as one: families of the same name are merged, and
// conflicting help, type or duplicate samples are reported.
class Gatherers : public Gatherer {
 public:
  explicit Gatherers(std::vector<std::shared_ptr<Gatherer>> gs) : gs_(std::move(gs)) {}
  utils::Error Gather(std::vector<MetricFamily>& out) override;

 private:
  std::vector<std::shared_ptr<Gatherer>> gs_;
};

// A registerer that adds constant labels to every collector registered
// through it before passing it on to next.
std::shared_ptr<Registerer> WrapRegistererWith(Labels labels, std::shared_ptr<Registerer> next);

}  // namespace vesk::metrics
