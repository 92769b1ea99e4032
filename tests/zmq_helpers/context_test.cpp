#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zmq.h>

#include <cerrno>
#include <string>
#include <vector>
#include <zmq.hpp>

#include "zmq_helpers/context.hpp"

namespace korvane::zmq_helpers {
namespace {

using ::testing::HasSubstr;

// The soft descriptor limit lowered to `soft` while it lives.
class SoftLimit {
 public:
  explicit SoftLimit(rlim_t soft) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~SoftLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  SoftLimit(const SoftLimit&) = delete;
  SoftLimit& operator=(const SoftLimit&) = delete;

 private:
  rlimit saved_{};
};

// A socket refused for want of a descriptor, when one is free again by the
// time the refusal is explained: a context of 1023 sockets under a limit of
// 256 descriptors cannot have been refused by its own cap.
TEST(ContextLimits, ARefusalUnderALowDescriptorLimitNamesItEvenOnceADescriptorIsFree) {
  SoftLimit limit(256);
  auto context = make_context();
  ASSERT_GE(zmq_ctx_get(context->handle(), ZMQ_MAX_SOCKETS), 256);
  auto named = limit_reached(*context, EMFILE);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(*named, "the process's descriptor limit (RLIMIT_NOFILE 256)");
}

TEST(ContextLimits, ASocketPastTheContextsCapNamesTheCap) {
  auto context = make_context();
  ASSERT_EQ(zmq_ctx_set(context->handle(), ZMQ_MAX_SOCKETS, 4), 0);
  std::vector<zmq::socket_t> sockets;
  int failure = 0;
  try {
    while (sockets.size() < 16) sockets.emplace_back(*context, zmq::socket_type::pair);
  } catch (const zmq::error_t& e) {
    failure = e.num();
  }
  ASSERT_EQ(failure, EMFILE);
  EXPECT_EQ(sockets.size(), 4u);
  const auto error = with_limit_named(errors::BusError::zmq(failure), *context);
  EXPECT_THAT(error.to_string(),
              HasSubstr("Too many open files: the ZeroMQ context's socket limit (ZMQ_MAX_SOCKETS 4) is reached"));
}

}  // namespace
}  // namespace korvane::zmq_helpers
