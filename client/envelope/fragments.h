#pragma once
// Conversion between envelopes of the model and wire fragments: ToFragments
// cuts an envelope, possibly still being written, into fragments;
// BuilderFromFragment rebuilds one from fragments that come in any order,
// handing out its messages while the rest is still arriving.
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "client/api/fragments_builder.h"
#include "client/envelope/envelope.h"
#include "client/envelope/message.h"
#include "client/tools/validator.h"
#include "utils/context.h"
#include "utils/error.h"

namespace vesk::envelope {

// Reads every message and chunk of the envelope and pushes fragments of at
// most about maxSize bytes, one push at a time, never after it returned.
// While a message is read, its writers wait once SenderIntakeBound bytes of
// it are unread, so that the pushes pace them.
// Once ctx ends the message tasks stop at their next chunk, the messages
// it holds fail with ctx's cause and nothing more is pushed; the result is
// then ctx's error. Failures of message tasks come back as one
// "ToFragments error(s): ..." error, and stop the other tasks the same way.
// A failure logged here goes to the logger that ctx carries
// (logger::ContextWithLogger).
utils::Error ToFragments(const utils::Context& ctx, const EnvelopePtr& envelope, size_t maxSize,
                         api::PushFragmentFunc pushFragment);

// Not locked: its users call Add and Cancel from one task or under their
// own lock; readers of Envelope() work from any task.
class BuilderFromFragment {
 public:
  explicit BuilderFromFragment(const api::UUID& envelopeID);
  ~BuilderFromFragment();
  BuilderFromFragment(const BuilderFromFragment&) = delete;
  BuilderFromFragment& operator=(const BuilderFromFragment&) = delete;

  // Applies the fragment once its turn comes; a refusal by the validator is
  // returned and cancels nothing, a dispatch failure cancels the reception.
  utils::Error Add(tools::FragmentPtr fragment);
  // Ends the reception: done closes, the messages not ended fail.
  utils::Error Cancel(utils::Error err);

  BuilderPtr Envelope() const { return builder_; }
  // Done once the reception ended, complete or not.
  utils::Context Done() const { return done_; }
  bool Complete() const { return complete_; }

 private:
  utils::Error dispatch(const tools::FragmentPtr& fragment);
  void closeDone();

  BuilderPtr builder_;
  tools::EnvelopeFragmentSorter sorter_;
  std::unordered_map<api::UUID, StreamMessagePtr> messages_;
  std::vector<StreamMessagePtr> order_;  // in the order of the event-ID list
  std::vector<tools::FragmentPtr> sorted_;
  bool complete_ = false;
  bool completed_ = false;
  bool streaming_ = false;
  utils::Context done_;
  utils::Context::CancelFunc closeDone_;
};

}  // namespace vesk::envelope
