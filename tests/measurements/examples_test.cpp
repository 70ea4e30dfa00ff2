// The example measurement specification, the example measurements
// enumeration file and the frame generator's frames fit together: every
// field of the file gets a value of its type, with no conversion error.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/measurements/handler.h"
#include "internal/measurements/testing/fixtures.h"
#include "libs/kxamqp/testing/fake_connection.h"
#include "libs/kxamqp/value_conversion.h"
#include "libs/logging/testing/log_capture.h"
#include "libs/outbox/dispatcher.h"
#include "tools/frame_generator/frame_encoder.h"

namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string, not an error, since the iterator is at its
// end from the start.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MeasurementExamples, GeneratedFramesFillEveryFieldOfTheExampleFile) {
  logging::testing::LogCapture logs;
  const std::string dir = TMX_SOURCE_DIR "/examples/";
  std::istringstream spec(readFile(dir + "specifications/measurements.xml"));
  auto config = vendor::NativeXMLDocumentParser().ParseConfig(spec);
  ASSERT_TRUE(config.has_value()) << config.error().Text();
  auto file =
      measurements::testing::Enumeration(readFile(dir + "enumerations/orvel_measurements.yaml"));

  // The direct dispatcher sends through this fake, which keeps each attempt so that the message
  // can be read back below.
  auto connection = std::make_shared<kxamqp::testing::FakeConnection>();
  auto handler = measurements::NewHandler(5, {file}, 1s, outbox::NewDirectDispatcher(connection),
                                          {{"TrainMode", "train_mode"}}, "1");
  ASSERT_TRUE(handler.has_value());
  (*handler)->UpdateSignalDecoder(
      vendor::NewSignalDecoder(config->Signals.Signal, 5, config->Version));

  framegen::FrameEncoder encoder(*config, 5);
  std::vector<uint8_t> frame;
  // The ids 0 to 4 match the 5 given to the handler, the decoder and the encoder: one frame for
  // each connection, hence the 5 stored frames expected after the loop.
  for (int64_t c = 0; c < 5; ++c) {
    encoder.Encode(c, 3, frame);
    (*handler)->handleMessage({c, frame, static_cast<int64_t>(frame.size())});
  }
  EXPECT_EQ((*handler)->framesStored(), 5u);
  ASSERT_TRUE((*handler)->sendMeasurements({}).has_value());
  ASSERT_EQ(connection->attempts(), 1u);
  auto body = kxamqp::FromProtonValue(connection->Attempt(0).message.amqp.body());
  ASSERT_TRUE(body.has_value());
  const base::Value& map = body->as<base::List>()[0];
  base::List values;
  for (const auto& e : map.as<base::Map>()) {
    // Without a "measurements" key, values stays empty and the size check below fails.
    if (e.key == base::Value("measurements")) values = e.value.as<base::List>();
  }
  ASSERT_EQ(values.size(), file->Fields.size());
  // An empty value is AMQP null, which a field gets when nothing was received for it.
  for (size_t i = 0; i < values.size(); ++i) EXPECT_FALSE(values[i].empty()) << "field " << i;
  // A value that cannot be converted does not make the send fail: it is only logged and the rest
  // goes out, so a successful send proves nothing here and the warning has to be counted.
  EXPECT_EQ(logs.Count("warning",
                       "failed to convert some measurements to AMQP payload, sending the rest"),
            0u);
  EXPECT_TRUE((*handler)->getTrainModeValue("TrainMode").has_value());
}

}  // namespace
