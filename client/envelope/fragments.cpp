#include "client/envelope/fragments.h"

#include <fmt/format.h>

#include <thread>

#include "client/api/vesk.pb.h"
#include "client/logger/context_logger.h"
#include "utils/combine_errors.h"

namespace vesk::envelope {

namespace {

// Shared by the call, its message tasks and its watcher, which may run on
// the cancelling thread after the call returned.
struct ToFragmentsState {
  std::mutex mu;
  bool finished = false;
  std::vector<MessagePtr> held;
  std::vector<utils::Error> errors;
  utils::Error first;
};

void failMessage(const MessagePtr& m, const utils::Error& err) {
  if (auto c = std::dynamic_pointer_cast<MessageCloser>(m)) c->CloseWithError(err);
}

// An error that only reports the stop of the conversion.
bool isStop(const utils::Context& ctx, const utils::Error& err) {
  if (!ctx.Done()) return false;
  utils::Error cause = ctx.Cause();
  return err == cause || err.Is(ctx.Err()) || (cause && err.Is(cause));
}

}  // namespace

utils::Error ToFragments(const utils::Context& ctx, const EnvelopePtr& envelope, size_t maxSize,
                         api::PushFragmentFunc pushFragment) {
  // Stopped by ctx, or by the first failure of a message task.
  auto [cctx, stop] = utils::Context::WithCancelCause(ctx);
  auto st = std::make_shared<ToFragmentsState>();
  auto log = logger::LoggerFromContext(ctx);

  uint64_t watch = cctx.OnDone([st, envelope, cctx, log] {
    std::vector<MessagePtr> held;
    {
      std::lock_guard<std::mutex> l(st->mu);
      if (st->finished) return;
      held = st->held;
    }
    utils::Error cause = cctx.Cause();
    // An envelope whose list is closed ignores this: the messages it
    // handed out are failed below, which stops their tasks.
    if (auto err = envelope->CloseWithError(cause); err && !(err == ErrClosedEnvelope)) {
      log.Error().Err(err).Msg("envelope.CloseWithError failed");
    }
    for (const auto& m : held) failMessage(m, cause);
  });

  auto fail = [st, cctx, stop](const utils::Error& err) {
    if (isStop(cctx, err)) return;
    bool first = false;
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->errors.push_back(err);
      if (!st->first) st->first = err, first = true;
    }
    if (first) stop(err);
  };

  auto packer = std::make_shared<api::SyncFragmentsBuilder>(api::NewFragmentsBuilder(
      [cctx, push = std::move(pushFragment)](std::shared_ptr<vesk::Envelope> f) {
        if (!cctx.Done()) push(std::move(f));
      },
      {api::FragmentsBuilderMaxSize(maxSize)}, envelope->ID()));

  std::vector<std::thread> tasks;
  utils::Error listErr = ForEachMessage(*envelope, [&](const MessagePtr& m) -> utils::Error {
    if (auto err = packer->AddMessage(m->MsgType(), m->ID())) return err;
    {
      std::lock_guard<std::mutex> l(st->mu);
      st->held.push_back(m);
    }
    // The watcher may have run before the message was held.
    if (cctx.Done()) {
      failMessage(m, cctx.Cause());
      return cctx.Cause();
    }
    tasks.emplace_back([m, packer, cctx, fail] {
      // A writer faster than the sends waits for them, whatever ends this
      // read; one that writes on after it is not held up.
      m->BoundIntake(SenderIntakeBound);
      struct Lift {
        const MessagePtr& m;
        ~Lift() { m->BoundIntake(0); }
      } lift{m};
      try {
        api::UUID id = m->ID();
        auto err = ForEachChunk(*m, [&](const Chunk& c) -> utils::Error {
          if (cctx.Done()) return cctx.Cause();
          return packer->AddChunk(*c, id);
        });
        if (err) return fail(err);
        // A message that did not end whole is never announced complete.
        if (cctx.Done()) return;
        if (auto err = packer->CloseMessage(m->Checksum(), id)) fail(err);
      } catch (...) {
        fail(utils::ErrorFromException(std::current_exception()));
      }
    });
    return {};
  });
  if (listErr) {
    if (!cctx.Done()) stop(listErr);
  } else {
    try {
      packer->LastMessage();
    } catch (...) {
      fail(utils::ErrorFromException(std::current_exception()));
    }
  }
  for (auto& t : tasks) t.join();
  {
    std::lock_guard<std::mutex> l(st->mu);
    st->finished = true;
  }
  cctx.RemoveOnDone(watch);
  stop(utils::Error());

  std::lock_guard<std::mutex> l(st->mu);
  if (listErr && !(listErr == st->first) && !(ctx.Done() && isStop(ctx, listErr))) return listErr;
  if (!st->errors.empty()) {
    if (auto err = utils::CombineErrors("ToFragments error(s): ", st->errors)) return err;
  }
  return ctx.Err();
}

BuilderFromFragment::BuilderFromFragment(const api::UUID& envelopeID)
    : builder_(std::make_shared<Builder>(envelopeID)), sorter_(tools::NewEnvelopeFragmentSorter()) {
  // Fragments of another envelope are refused from the first one on.
  sorter_.EnvelopeID = envelopeID;
  auto [done, close] = utils::Context::WithCancel(utils::Context::Background());
  done_ = done;
  closeDone_ = close;
}

BuilderFromFragment::~BuilderFromFragment() = default;

void BuilderFromFragment::closeDone() { closeDone_(); }

utils::Error BuilderFromFragment::Add(tools::FragmentPtr fragment) {
  try {
    sorter_.Add(std::move(fragment));
    while (sorter_.Next()) {
      auto got = sorter_.Get();
      if (got.err) return got.err;
      sorted_.push_back(got.fragment);
    }
    if (auto got = sorter_.Get(); got.err) return got.err;
  } catch (const utils::Exception& e) {
    return e.error();
  }

  if (sorter_.EventTypesKnown && !sorted_.empty()) {
    std::vector<tools::FragmentPtr> batch;
    batch.swap(sorted_);
    for (const auto& f : batch) {
      if (auto err = dispatch(f)) {
        Cancel(err);
        return err;
      }
    }
  }

  if (sorter_.Complete && !completed_) {
    completed_ = true;
    for (const auto& m : order_) {
      if (auto err = m->addChunks(nullptr)) return err;
    }
    complete_ = true;
    closeDone();
  }
  return {};
}

utils::Error BuilderFromFragment::dispatch(const tools::FragmentPtr& fragment) {
  if (!streaming_) {
    streaming_ = true;
    for (const auto& id : sorter_.ExpectedEvents) {
      auto ev = sorter_.Events.find(id);
      auto m = NewStreamMessage(ev != sorter_.Events.end() ? ev->second.Type : std::string(), id);
      if (auto err = builder_->Add(m)) return err;
      messages_.emplace(id, m);
      order_.push_back(m);
    }
    if (auto err = builder_->Close()) return err;
  }
  for (const auto& part : fragment->events()) {
    auto id = api::UUIDFromBytes(part.id());
    if (!id.ok()) return id.error();
    auto it = messages_.find(*id);
    if (it == messages_.end()) {
      return utils::Error::New(fmt::format("received event with unexpected id: {}", id->String()));
    }
    const StreamMessagePtr& m = it->second;
    if (m->Checksum().AsUint32() == 0 && part.checksum() != 0) m->SetChecksum(api::Checksum(part.checksum()));
    if (part.items_size() > 0) {
      // The items stay in the fragment, which the chunks keep alive.
      std::vector<Chunk> chunks;
      chunks.reserve(part.items_size());
      for (const auto& item : part.items()) chunks.emplace_back(fragment, &item);
      if (auto err = m->addChunks(&chunks)) return err;
    }
  }
  return {};
}

utils::Error BuilderFromFragment::Cancel(utils::Error err) {
  closeDone();
  for (const auto& m : order_) {
    if (!m->Ended() && !m->Err()) m->CloseWithError(err);
  }
  return builder_->CloseWithError(err);
}

}  // namespace vesk::envelope
