#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/stubs/logging.h>

#include <string>
#include <vector>

#include "generated/codec.hpp"
#include "generated/protobuf_silence.hpp"
#include "korvane_interfaces/msg/v1/control_plane.pb.h"

namespace {

namespace msg = korvane_interfaces::msg::v1;

const std::string kTypeNameNotUtf8 = std::string("\x12\x02\xc3\x28", 4);

std::vector<std::string>* captured = nullptr;

void capture(google::protobuf::LogLevel, const char*, int, const std::string& text) { captured->push_back(text); }

// Both paths make libprotobuf log: a string that is not UTF-8, and a message
// that lacks a required field.
void run_failing_parses() {
  msg::TopicTypeRegister reg;
  EXPECT_FALSE(reg.ParseFromString(kTypeNameNotUtf8));
  google::protobuf::UninterpretedOption::NamePart part;
  EXPECT_FALSE(part.ParseFromString(""));
}

TEST(ProtobufSilence, FailingParsesLogOnlyToTheInstalledHandler) {
  std::vector<std::string> lines;
  captured = &lines;
  google::protobuf::SetLogHandler(&capture);
  run_failing_parses();
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_NE(lines[0].find("TopicTypeRegister.type_name"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("missing required fields"), std::string::npos) << lines[1];

  korvane::generated::silence_protobuf_logging();
  testing::internal::CaptureStderr();
  run_failing_parses();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(lines.size(), 2U);
}

// Run on its own (ctest starts one process per test) this holds without any
// explicit call to silence libprotobuf.
TEST(ProtobufSilence, CodecPrintsNothingOnInvalidUtf8) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(korvane::generated::decode<msg::TopicTypeRegister>(kTypeNameNotUtf8).has_value());
  msg::TopicTypeRegister reg;
  reg.set_type_name("\xff");
  EXPECT_EQ(korvane::generated::encode(reg), std::string("\x12\x01\xff", 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
