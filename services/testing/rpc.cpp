/*
 * Looks into a bus error for the record a service replied, which AsRPCError gives as null when
 * there is none. ExpectRefused therefore asserts fatally on null before it compares type and text.
 */
#include "services/testing/rpc.h"

#include <gtest/gtest.h>

namespace vesk::services::testing {

std::string RPCFailure(const utils::Error& err) {
  const auto* rec = busrpc::AsRPCError(err);
  if (!rec) return "not an error record: " + err.message();
  return ::busrpc::Error::Type_Name(rec->type()) + ": " + rec->message();
}

void ExpectRefused(const utils::Error& err, ::busrpc::Error::Type type, const std::string& text) {
  ASSERT_TRUE(err) << "expected: " << text;
  const ::busrpc::Error* e = busrpc::AsRPCError(err);
  ASSERT_NE(e, nullptr) << err.message();
  EXPECT_EQ(e->type(), type) << err.message();
  EXPECT_EQ(e->message(), text);
}

}  // namespace vesk::services::testing
