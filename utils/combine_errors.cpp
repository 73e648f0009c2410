#include "utils/combine_errors.h"

#include <memory>
#include <string>

#include "utils/context.h"

namespace vesk::utils {

namespace {

bool ChainMatches(const Error& e, const ErrorNode& target) {
  for (const ErrorNode* n = e.node().get(); n != nullptr; n = n->cause.get()) {
    if (n->Matches(target)) return true;
  }
  return false;
}

// One link that answers for every error it joins.
struct CombinedError : ErrorNode {
  std::vector<Error> errs;
  bool Matches(const ErrorNode& target) const override {
    if (this == &target) return true;
    for (const auto& e : errs) {
      if (ChainMatches(e, target)) return true;
    }
    return false;
  }
};

}  // namespace

Error CombineErrors(std::string_view prefix, const std::vector<Error>& errs) {
  auto n = std::make_shared<CombinedError>();
  for (const auto& e : errs) {
    if (!e || e.Is(ErrCanceled)) continue;
    n->errs.push_back(e);
  }
  if (n->errs.empty()) return {};
  n->text = std::string(prefix);
  for (size_t i = 0; i < n->errs.size(); ++i) {
    if (i > 0) n->text += ", ";
    n->text += n->errs[i].message();
  }
  return Error(n);
}

}  // namespace vesk::utils
